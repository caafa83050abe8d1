import { useEffect, useRef, useState, type CSSProperties, type ReactElement } from "react";
import { changeWidth, formatWidth, loadPresets, savePresets, selectTool, type InkSetting, type InkTool } from "../setting";
import { ColorPicker } from "../picker";
import {
  CaretIcon,
  EraserIcon,
  GripIcon,
  HandIcon,
  HighlighterIcon,
  LineIcon,
  OrientIcon,
  PagesIcon,
  PenIcon,
  RedoIcon,
  SelectIcon,
  SliderIcon,
  UndoIcon,
  WaveIcon,
} from "./icons";
import { loadOrientation, saveOrientation, type Orientation } from "./placement";
import { Popover } from "./Popover";
import { useBarPlacement, type AreaSource } from "./useBarPlacement";
import { useLongPress } from "../../common";
import { WidthPanel } from "./WidthPanel";
import "./toolbar.css";

export interface InkToolbarProps {
  /** The current ink setting; the toolbar never changes it in place. */
  setting: InkSetting;
  /** Receives every new setting record (tool, width, shape, colour). */
  onSettingChange: (next: InkSetting) => void;
  /** Edit mode: on shows the ink tools, off collapses the bar to grip and switch. */
  editable: boolean;
  canUndo: boolean;
  canRedo: boolean;
  onUndo: () => void;
  onRedo: () => void;
  onOpenPages: () => void;
  onToggleEdit: () => void;
  /** The reading area; the bar stays inside it. Without one the window is the bound. */
  area: AreaSource;
}

type PopoverKind = "colors" | "width";

interface PickerState {
  editIndex: number | null;
  from: string;
}

const REVEAL_MS = 240;
/** A press on a preset held this long opens the picker to edit it. */
const PRESET_PRESS_MS = 480;

const prefersReducedMotion = () =>
  typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

export function InkToolbar(props: InkToolbarProps) {
  const { setting, editable, canUndo, canRedo } = props;
  const barRef = useRef<HTMLDivElement>(null);
  const colorButton = useRef<HTMLButtonElement>(null);
  const widthButton = useRef<HTMLButtonElement>(null);
  const [orientation, setOrientation] = useState<Orientation>(loadOrientation);
  const [presets, setPresets] = useState<string[]>(loadPresets);
  const [popover, setPopover] = useState<PopoverKind | null>(null);
  const [picker, setPicker] = useState<PickerState | null>(null);
  const [opening, setOpening] = useState(false);

  // Several changes can land before the reader re-renders; each builds on the last.
  const settingRef = useRef(setting);
  settingRef.current = setting;
  const propsRef = useRef(props);
  propsRef.current = props;
  const emit = (next: InkSetting) => {
    settingRef.current = next;
    propsRef.current.onSettingChange(next);
  };

  const { pos, areaSize, dragging, handlers, forgetUnplaced } = useBarPlacement({
    bar: barRef,
    area: props.area,
    orientation,
    editable,
    onWindowResize: () => setPopover(null),
  });

  const wasEditable = useRef(editable);
  useEffect(() => {
    if (wasEditable.current === editable) return;
    wasEditable.current = editable;
    if (!editable) {
      setPopover(null);
      setPicker(null);
      setOpening(false);
      return;
    }
    if (prefersReducedMotion()) return;
    setOpening(true);
    const t = setTimeout(() => setOpening(false), REVEAL_MS);
    return () => clearTimeout(t);
  }, [editable]);

  const toggleOrientation = () => {
    const next: Orientation = orientation === "h" ? "v" : "h";
    setPopover(null);
    saveOrientation(next);
    forgetUnplaced();
    setOrientation(next);
  };

  const pickTool = (tool: InkTool) => emit(selectTool(settingRef.current, tool));

  const openPicker = (editIndex: number | null) => {
    setPopover(null);
    setPicker({ editIndex, from: settingRef.current.color });
  };

  const togglePopover = (kind: PopoverKind) => {
    if (kind === "colors" && picker) {
      // The picker and a popover are never open together; this press ends the picking.
      setPicker(null);
      return;
    }
    setPopover((open) => (open === kind ? null : kind));
  };

  const storePreset = (index: number, color: string) => {
    const next = presets.map((c, i) => (i === index ? color : c));
    setPresets(next);
    savePresets(next);
    emit({ ...settingRef.current, color });
    setPicker(null);
  };

  const vertical = orientation === "v";
  const toolButton = (tool: InkTool, label: string, title: string, icon: ReactElement) => (
    <button
      type="button"
      className={"tb-btn" + (setting.tool === tool ? " is-on" : "")}
      aria-label={label}
      title={title}
      aria-pressed={setting.tool === tool}
      onClick={() => pickTool(tool)}
    >
      {icon}
    </button>
  );
  const line = setting.penShape === "line";

  const classes = ["tb", vertical ? "is-v" : "is-h"];
  if (!editable) classes.push("is-collapsed");
  if (opening) classes.push("is-opening");
  if (dragging) classes.push("is-dragging");

  const style: CSSProperties = pos
    ? { left: pos.x, top: pos.y }
    : { left: 0, top: 0, visibility: "hidden" };
  if (areaSize) {
    style.maxWidth = Math.max(0, areaSize.width - 20);
    if (vertical) style.maxHeight = Math.max(0, areaSize.height - 80);
  }

  return (
    <>
      <div
        ref={barRef}
        className={classes.join(" ")}
        role="toolbar"
        aria-label="标注工具"
        aria-orientation={vertical ? "vertical" : "horizontal"}
        style={style}
        {...handlers}
      >
        <span className="tb-grip" aria-hidden="true">
          <GripIcon vertical={vertical} />
        </span>
        <button
          type="button"
          className={"tb-mode" + (editable ? " is-on" : "")}
          aria-pressed={editable}
          aria-label={editable ? "关闭编辑" : "开启编辑"}
          title={editable ? "关闭编辑，恢复手势翻页" : "开启编辑，此时手势不翻页"}
          onClick={() => propsRef.current.onToggleEdit()}
        >
          <span className="tb-mode-label">编辑</span>
          <span className="tb-mode-track" aria-hidden="true">
            <span className="tb-mode-knob" />
          </span>
        </button>
        {editable && (
          <>
            <span className="tb-sep" aria-hidden="true" />
            {toolButton("hand", "手型（拖动页面）", "手型：拖动页面，滚轮/捏合缩放", <HandIcon />)}
            {toolButton("pen", "钢笔", "钢笔 (P)", <PenIcon />)}
            <button
              type="button"
              className={"tb-btn tb-shape" + (line ? " is-line" : "")}
              aria-pressed={line}
              aria-label={line ? "直线模式（点击改回自由画）" : "自由画（点击改成直线）"}
              title={
                line
                  ? "当前：直线 · 点一下回到自由画"
                  : "当前：自由画 · 点一下切成直线（也可按住 Shift 临时画直线）"
              }
              onClick={() => emit({ ...settingRef.current, penShape: line ? "free" : "line" })}
            >
              {line ? <LineIcon /> : <WaveIcon />}
            </button>
            {toolButton("highlighter", "荧光笔", "荧光笔 (H)", <HighlighterIcon />)}
            {toolButton("eraser", "橡皮擦", "橡皮擦：划过即整笔删除 (E)", <EraserIcon />)}
            {toolButton("select", "选择", "选择：圈住笔迹后可拖动、缩放、改色或删除 (S)", <SelectIcon />)}
            <span className="tb-sep" aria-hidden="true" />
            <button
              ref={colorButton}
              type="button"
              className="tb-btn tb-color"
              aria-label="颜色"
              title="颜色：点开选色"
              aria-haspopup="dialog"
              aria-expanded={popover === "colors"}
              onClick={() => togglePopover("colors")}
            >
              <span className="tb-color-dot" style={{ background: setting.color }} />
              <span className={"tb-caret" + (popover === "colors" ? " is-open" : "")}>
                <CaretIcon />
              </span>
            </button>
            <button
              ref={widthButton}
              type="button"
              className="tb-width"
              aria-label="笔宽"
              title="笔宽：点开调节粗细"
              aria-haspopup="dialog"
              aria-expanded={popover === "width"}
              onClick={() => togglePopover("width")}
            >
              {!vertical && <SliderIcon />}
              <span className="tb-width-num">{formatWidth(setting.width)}</span>
              {!vertical && <span className="tb-width-unit">px</span>}
            </button>
            <span className="tb-sep" aria-hidden="true" />
            <button type="button" className="tb-btn" aria-label="撤销" title="撤销" disabled={!canUndo} onClick={() => propsRef.current.onUndo()}>
              <UndoIcon />
            </button>
            <button type="button" className="tb-btn" aria-label="重做" title="重做" disabled={!canRedo} onClick={() => propsRef.current.onRedo()}>
              <RedoIcon />
            </button>
            <span className="tb-sep" aria-hidden="true" />
            <button type="button" className="tb-btn" aria-label="页面" title="页面" onClick={() => propsRef.current.onOpenPages()}>
              <PagesIcon />
            </button>
            <button
              type="button"
              className="tb-btn"
              aria-label={vertical ? "改为横排工具栏" : "改为竖排工具栏"}
              title={vertical ? "改为横排（贴底不挡行）" : "改为竖排（靠边不挡字）"}
              onClick={toggleOrientation}
            >
              <OrientIcon to={vertical ? "h" : "v"} />
            </button>
          </>
        )}
      </div>
      {editable && popover === "colors" && barRef.current && colorButton.current && (
        <Popover
          label="选择颜色"
          className="tb-pop-colors"
          orientation={orientation}
          bar={barRef.current}
          button={colorButton.current}
          onClose={() => setPopover(null)}
        >
          {presets.map((c, i) => (
            <PresetButton
              key={i}
              color={c}
              selected={c === setting.color}
              onPick={() => {
                emit({ ...settingRef.current, color: c });
                setPopover(null);
              }}
              onEdit={() => openPicker(i)}
            />
          ))}
          <span className="tb-pop-sep" aria-hidden="true" />
          <button
            type="button"
            className="tb-wheel"
            aria-label="色盘：选取任意颜色"
            title="色盘：选任意颜色；长按预设色可改成新颜色"
            onClick={() => openPicker(null)}
          >
            <span className="tb-wheel-ring">
              <span style={{ background: setting.color }} />
            </span>
          </button>
        </Popover>
      )}
      {editable && popover === "width" && barRef.current && widthButton.current && (
        <Popover
          label="笔宽"
          className="tb-pop-width"
          orientation={orientation}
          bar={barRef.current}
          button={widthButton.current}
          onClose={() => setPopover(null)}
        >
          <WidthPanel width={setting.width} vertical={!vertical} onWidth={(w) => emit(changeWidth(settingRef.current, w))} />
        </Popover>
      )}
      {editable && picker && colorButton.current && (
        <ColorPicker
          anchor={colorButton.current}
          initialColor={picker.from}
          presets={presets}
          editIndex={picker.editIndex}
          onColorChange={(color) => emit({ ...settingRef.current, color })}
          onPresetStore={storePreset}
          onDone={() => setPicker(null)}
          onCancel={() => {
            emit({ ...settingRef.current, color: picker.from });
            setPicker(null);
          }}
        />
      )}
    </>
  );
}

function PresetButton(props: { color: string; selected: boolean; onPick: () => void; onEdit: () => void }) {
  const longPress = useLongPress(props.onEdit, { ms: PRESET_PRESS_MS, contextMenu: true });
  return (
    <button
      type="button"
      className={"tb-swatch" + (props.selected ? " is-on" : "")}
      aria-label={`颜色 ${props.color}`}
      title={`${props.color} · 长按或右键可修改这个预设`}
      aria-pressed={props.selected}
      onClick={props.onPick}
      {...longPress}
    >
      <span style={{ background: props.color }} />
    </button>
  );
}
