import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Dialog } from "../../common";
import { hexToHsv, hsvToHex, parseHexColor, type Hsv } from "../color";
import { hueAt, placePicker, sanitiseHexText, svAt, typedColor } from "./pickerMath";
import { useDismiss } from "./useDismiss";
import { usePointerDrag } from "./usePointerDrag";
import "./picker.css";

export interface ColorPickerProps {
  /** The colour button the picker opens over; presses on it do not close the picker. */
  anchor: HTMLElement;
  /** The colour when the picker opens. */
  initialColor: string;
  presets: readonly string[];
  /** The preset being edited (a long press or right-click on it), or null. */
  editIndex: number | null;
  /** Every change of the colour, at once (live preview). */
  onColorChange: (color: string) => void;
  /** A preset swatch was pressed: store `color` at `index`, make it the colour and close. */
  onPresetStore: (index: number, color: string) => void;
  /** "完成" or a press outside: close, keeping the colour. */
  onDone: () => void;
  /** "取消" or Escape: put the colour back as it was at opening, and close. */
  onCancel: () => void;
}

interface EyeDropperResult {
  sRGBHex: string;
}
interface EyeDropperLike {
  open(): Promise<EyeDropperResult>;
}
type EyeDropperCtor = new () => EyeDropperLike;

function eyeDropper(): EyeDropperCtor | undefined {
  return (globalThis as { EyeDropper?: EyeDropperCtor }).EyeDropper;
}

export function ColorPicker(props: ColorPickerProps) {
  const { anchor, initialColor, presets, editIndex } = props;
  const [hsv, setHsv] = useState<Hsv>(() => hexToHsv(initialColor));
  const [hex, setHex] = useState(() => parseHexColor(initialColor) ?? "#000000");
  const [text, setText] = useState(() => hex.slice(1));
  const [edited, setEdited] = useState(false);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const mounted = useRef(true);
  const callbacks = useRef(props);
  callbacks.current = props;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    setPlace(placePicker(anchor.getBoundingClientRect(), el.offsetHeight, { width: window.innerWidth, height: window.innerHeight }));
    // Placed once when opened; later layout changes do not move it.
  }, [anchor]);

  // A hex entry still being typed counts when the picker is closed by a press outside.
  const pending = useRef<(() => void) | null>(null);
  useDismiss(
    true,
    [root, anchor],
    () => {
      pending.current?.();
      callbacks.current.onDone();
    },
    null,
  );

  const apply = (next: Hsv, exactHex?: string) => {
    const nextHex = exactHex ?? hsvToHex(next.h, next.s, next.v);
    setHsv(next);
    setHex(nextHex);
    setText(nextHex.slice(1));
    setEdited(false);
    callbacks.current.onColorChange(nextHex);
  };

  // Drags read the colour through a ref, so several moves in one frame chain up.
  const hsvRef = useRef(hsv);
  hsvRef.current = hsv;
  const svDrag = usePointerDrag((fx, fy) => {
    const next = svAt(hsvRef.current, fx, fy);
    hsvRef.current = next;
    apply(next);
  });
  const hueDrag = usePointerDrag((fx) => {
    const next = hueAt(hsvRef.current, fx);
    hsvRef.current = next;
    apply(next);
  });

  const commitText = () => {
    const parsed = parseHexColor(text);
    if (!parsed) {
      setText(hex.slice(1));
      setEdited(false);
      return;
    }
    // The typed colour is taken exactly; only the remembered hue of a grey differs.
    apply(typedColor(hsvRef.current, parsed), parsed);
  };

  pending.current = edited ? commitText : null;

  const sample = async () => {
    const Ctor = eyeDropper();
    if (!Ctor) return;
    let result: EyeDropperResult;
    try {
      result = await new Ctor().open();
    } catch {
      return; // cancelled or refused: nothing changes
    }
    const parsed = parseHexColor(String(result?.sRGBHex ?? ""));
    if (parsed && mounted.current) apply(hexToHsv(parsed), parsed);
  };

  const pureHue = `hsl(${hsv.h} 100% 50%)`;

  return createPortal(
    <Dialog
      boxRef={root}
      className="cp"
      scrimClassName={null}
      label="选择颜色"
      onClose={() => callbacks.current.onCancel()}
      style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
      onContextMenu={(e) => {
        // A finger still held from the long press that opened the picker must not bring up the web view's menu.
        if (!(e.target instanceof HTMLInputElement)) e.preventDefault();
      }}
    >
      <div
        className="cp-sv"
        data-testid="cp-sv"
        style={{ background: `linear-gradient(to top, #000, transparent), linear-gradient(to right, #fff, ${pureHue})` }}
        {...svDrag}
      >
        <span
          className="cp-sv-knob"
          style={{ left: `${hsv.s * 100}%`, top: `${(1 - hsv.v) * 100}%`, background: hex }}
        />
      </div>
      <div className="cp-hue" data-testid="cp-hue" {...hueDrag}>
        <span className="cp-hue-knob" style={{ left: `${(hsv.h / 360) * 100}%` }} />
      </div>
      <div className="cp-row">
        <span className="cp-preview" style={{ background: hex }} />
        <label className="cp-hexbox">
          <span className="cp-hash" aria-hidden="true">
            #
          </span>
          <input
            className="cp-hex"
            aria-label="十六进制颜色"
            spellCheck={false}
            autoComplete="off"
            value={text}
            onChange={(e) => {
              setText(sanitiseHexText(e.target.value));
              setEdited(true);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                commitText();
              }
            }}
            onBlur={() => {
              if (edited) commitText();
            }}
          />
        </label>
        {eyeDropper() && (
          <button type="button" className="cp-eye" aria-label="吸管取色" title="从屏幕上取色" onClick={sample}>
            <svg width="18" height="18" viewBox="0 0 18 18" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
              <path d="M11.5 3.2a2 2 0 0 1 2.9 0l.4.4a2 2 0 0 1 0 2.9l-1.6 1.6-3.3-3.3z" />
              <path d="M10.6 5.5 4 12.1l-.6 2.5 2.5-.6 6.6-6.6" />
            </svg>
          </button>
        )}
      </div>
      <div className="cp-presets">
        <div className="cp-presets-head">预设</div>
        <div className="cp-swatches">
          {presets.map((c, i) => (
            <button
              key={i}
              type="button"
              className={"cp-swatch" + (i === editIndex ? " is-edit" : "")}
              title={i === editIndex ? `更新预设 ${i + 1} 为 ${hex}` : `把 ${hex} 存进预设 ${i + 1}`}
              aria-label={`把当前颜色存进预设 ${i + 1}`}
              onClick={() => callbacks.current.onPresetStore(i, hex)}
            >
              <span style={{ background: c }} />
            </button>
          ))}
        </div>
      </div>
      <div className="cp-foot">
        <button type="button" className="btn-ghost cp-cancel" onClick={() => callbacks.current.onCancel()}>
          取消
        </button>
        <button type="button" className="btn-primary cp-done" onClick={() => callbacks.current.onDone()}>
          完成
        </button>
      </div>
    </Dialog>,
    document.body,
  );
}
