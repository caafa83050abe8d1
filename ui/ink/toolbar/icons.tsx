// Toolbar icons, stroked in the current text colour.
import type { ReactNode } from "react";

function Icon({ size = 20, children }: { size?: number; children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 20 20"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const HandIcon = () => (
  <Icon>
    <path d="M6.5 10.5V5a1.2 1.2 0 0 1 2.4 0v4.5" />
    <path d="M8.9 9V3.8a1.2 1.2 0 0 1 2.4 0V9" />
    <path d="M11.3 9V4.8a1.2 1.2 0 0 1 2.4 0v5" />
    <path d="M13.7 9.6V7a1.2 1.2 0 0 1 2.4 0v5.2c0 3.1-2.4 5.6-5.4 5.6h-.6c-2 0-3.2-.9-4.4-2.5L3.4 12a1.3 1.3 0 0 1 2-1.6l1.1 1.3" />
  </Icon>
);

export const PenIcon = () => (
  <Icon>
    <path d="M13.6 3.2a1.9 1.9 0 0 1 2.7 2.7L7 15.2l-3.6.9.9-3.6z" />
    <path d="M12.2 4.6l2.7 2.7" />
  </Icon>
);

export const WaveIcon = () => (
  <Icon>
    <path d="M2.8 12.5c1.6-4.6 3.4-4.6 4.8-1.6s3 3 4.6-.8 3-3.6 5-1.2" />
  </Icon>
);

export const LineIcon = () => (
  <Icon>
    <path d="M4.5 15.5 15.5 4.5" strokeWidth="1.6" />
    <circle cx="4.5" cy="15.5" r="1.6" fill="currentColor" stroke="none" />
    <circle cx="15.5" cy="4.5" r="1.6" fill="currentColor" stroke="none" />
  </Icon>
);

export const HighlighterIcon = () => (
  <Icon>
    <path d="M12.4 2.8 16 6.4l-6.3 6.3H6.1v-3.6z" />
    <path d="M6.1 12.7 4.3 14.5" />
    <path d="M3 17.6h14" strokeWidth="2.2" />
  </Icon>
);

export const EraserIcon = () => (
  <Icon>
    <path d="M8.2 16.5 3.6 11.9a1.5 1.5 0 0 1 0-2.1l6.2-6.2a1.5 1.5 0 0 1 2.1 0l4.6 4.6a1.5 1.5 0 0 1 0 2.1l-5.9 5.9" />
    <path d="M6.3 7.1l6.6 6.6" />
    <path d="M8.2 16.5H17" />
  </Icon>
);

/** A dashed lasso loop with its tail. */
export const SelectIcon = () => (
  <Icon>
    <path d="M10 3.5c4 0 6.8 1.9 6.8 4.4S14 12.3 10 12.3 3.2 10.4 3.2 7.9 6 3.5 10 3.5Z" strokeDasharray="2.4 2" />
    <path d="M5.6 11.2c-.9 1.2-.6 2.6.7 3.2 1.1.5 1.3 1.5.6 2.4" />
  </Icon>
);

export const UndoIcon = () => (
  <Icon>
    <path d="M7.5 5 3.8 8.7l3.7 3.7" />
    <path d="M4.2 8.7h7.3a4.7 4.7 0 0 1 0 9.4H9" />
  </Icon>
);

export const RedoIcon = () => (
  <Icon>
    <path d="M12.5 5l3.7 3.7-3.7 3.7" />
    <path d="M15.8 8.7H8.5a4.7 4.7 0 0 0 0 9.4H11" />
  </Icon>
);

export const PagesIcon = () => (
  <Icon>
    <rect x="6.5" y="2.8" width="10" height="12.6" rx="1.6" />
    <path d="M4.2 5.6v10.2a1.6 1.6 0 0 0 1.6 1.6h8" />
  </Icon>
);

/** The orientation the button switches to: a horizontal or a vertical pill with three dots. */
export const OrientIcon = ({ to }: { to: "h" | "v" }) =>
  to === "h" ? (
    <Icon>
      <rect x="2.5" y="7" width="15" height="6" rx="3" />
      <circle cx="6.8" cy="10" r="0.9" fill="currentColor" stroke="none" />
      <circle cx="10" cy="10" r="0.9" fill="currentColor" stroke="none" />
      <circle cx="13.2" cy="10" r="0.9" fill="currentColor" stroke="none" />
    </Icon>
  ) : (
    <Icon>
      <rect x="7" y="2.5" width="6" height="15" rx="3" />
      <circle cx="10" cy="6.8" r="0.9" fill="currentColor" stroke="none" />
      <circle cx="10" cy="10" r="0.9" fill="currentColor" stroke="none" />
      <circle cx="10" cy="13.2" r="0.9" fill="currentColor" stroke="none" />
    </Icon>
  );

export const CaretIcon = () => (
  <Icon size={10}>
    <path d="M5 8l5 5 5-5" strokeWidth="2.4" />
  </Icon>
);

export const SliderIcon = () => (
  <Icon size={14}>
    <path d="M3 6h14M3 14h14" />
    <circle cx="7" cy="6" r="2" fill="var(--desk)" />
    <circle cx="13" cy="14" r="2" fill="var(--desk)" />
  </Icon>
);

/** The grip's dotted handle, two columns (or rows) of three dots. */
export const GripIcon = ({ vertical }: { vertical: boolean }) => (
  <svg width={vertical ? 14 : 8} height={vertical ? 8 : 14} viewBox={vertical ? "0 0 14 8" : "0 0 8 14"} aria-hidden="true" focusable="false">
    {[0, 1, 2].flatMap((i) =>
      [0, 1].map((j) => (
        <circle
          key={`${i}-${j}`}
          cx={vertical ? 2 + i * 5 : 2 + j * 4}
          cy={vertical ? 2 + j * 4 : 2 + i * 5}
          r="1.2"
          fill="currentColor"
        />
      )),
    )}
  </svg>
);
