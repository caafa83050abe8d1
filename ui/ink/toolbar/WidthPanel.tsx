import { useEffect, useRef, useState } from "react";
import { formatWidth, sliderFromWidth, widthFromSlider } from "../setting";
import { Slider } from "./Slider";
import { sanitiseWidthText, widthFromText } from "./widthField";

interface WidthPanelProps {
  width: number;
  /** The slider stands upright (in the popover of a horizontal bar). */
  vertical: boolean;
  onWidth: (width: number) => void;
}

/** The width field and the logarithmic slider of the width popover. */
export function WidthPanel({ width, vertical, onWidth }: WidthPanelProps) {
  const [text, setText] = useState(() => formatWidth(width));
  const [edited, setEdited] = useState(false);

  // Until the user types, the field follows the width (the slider moves it too).
  useEffect(() => {
    if (!edited) setText(formatWidth(width));
  }, [width, edited]);

  const commit = () => {
    pending.current = null;
    if (edited) {
      const w = widthFromText(text);
      if (w !== null) onWidth(w);
    }
    setEdited(false);
    setText(formatWidth(width));
  };

  // Closing the popover with a press outside still takes what was typed.
  const pending = useRef<string | null>(null);
  pending.current = edited ? text : null;
  const onWidthRef = useRef(onWidth);
  onWidthRef.current = onWidth;
  useEffect(
    () => () => {
      const w = pending.current === null ? null : widthFromText(pending.current);
      if (w !== null) onWidthRef.current(w);
    },
    [],
  );

  return (
    <>
      <label className="tb-wfield">
        <input
          className="tb-wfield-input"
          aria-label="笔宽数值"
          inputMode="decimal"
          autoComplete="off"
          spellCheck={false}
          value={text}
          onChange={(e) => {
            setText(sanitiseWidthText(e.target.value));
            setEdited(true);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              e.currentTarget.blur();
            }
          }}
          onBlur={commit}
        />
        <span className="tb-wfield-unit">px</span>
      </label>
      <Slider
        className="tb-wslider"
        min={0}
        max={1000}
        label="笔宽"
        title="笔宽 1–500（页面宽度 = 1000）"
        orientation={vertical ? "vertical" : "horizontal"}
        value={sliderFromWidth(width)}
        onChange={(position) => onWidth(widthFromSlider(position))}
      />
    </>
  );
}
