import {
  createContext,
  useContext,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type DragEvent,
  type HTMLAttributes,
  type ReactNode,
  type Ref,
  type RefObject,
} from "react";
import { initialFocusIn, openModal } from "./modal";
import "./dialog.css";

const TitleId = createContext<string | undefined>(undefined);

export interface DialogProps {
  /** Escape and a click on the scrim; neither closes while `busy`. */
  onClose: () => void;
  busy?: boolean;
  /** Replaces what Escape does (still stopped before the screen behind hears it). */
  onEscape?: (event: KeyboardEvent) => void;
  /** Classes of the dialog box, e.g. "dialog imp dialog-rise". */
  className: string;
  /** Classes added to the scrim; `null` for a dialog without one, placed by its own style. */
  scrimClassName?: string | null;
  role?: "dialog" | "alertdialog";
  /** Only where the dialog has no `DialogTitle`; otherwise it is labelled by that title. */
  label?: string;
  /** Where focus goes on open; otherwise a `data-autofocus` control, the first field or the primary button. */
  initialFocus?: RefObject<HTMLElement | null>;
  boxRef?: Ref<HTMLDivElement>;
  style?: CSSProperties;
  onContextMenu?: HTMLAttributes<HTMLDivElement>["onContextMenu"];
  onPointerDown?: HTMLAttributes<HTMLDivElement>["onPointerDown"];
  onDragOver?: (event: DragEvent<HTMLDivElement>) => void;
  onDrop?: (event: DragEvent<HTMLDivElement>) => void;
  children: ReactNode;
}

function assignRef<T>(ref: Ref<T> | undefined, value: T | null): void {
  if (typeof ref === "function") ref(value);
  else if (ref) (ref as { current: T | null }).current = value;
}

/**
 * The one modal frame: the page behind is inert, focus moves in on open,
 * Tab cycles inside, Escape and the scrim close unless busy, and focus goes
 * back to the opener on close.
 */
export function Dialog(props: DialogProps) {
  const { busy = false, scrimClassName = "", role = "dialog", children } = props;
  const titleId = useId();
  // Read while rendering: an autoFocus control takes focus before any effect runs.
  const [opener] = useState(() => (typeof document === "undefined" ? null : document.activeElement));
  const box = useRef<HTMLDivElement | null>(null);
  const scrim = useRef<HTMLDivElement | null>(null);
  const latest = useRef(props);
  latest.current = props;
  // A press that began inside the box and ended over the scrim is no click on the scrim.
  const pressedOnScrim = useRef(false);

  useLayoutEffect(() => {
    const element = box.current!;
    const close = openModal({
      box: element,
      root: scrim.current ?? element,
      onEscape: (event) => {
        const now = latest.current;
        if (now.onEscape) now.onEscape(event);
        else if (!now.busy) now.onClose();
      },
    });
    const focusIn = () => {
      if (element.contains(document.activeElement)) return;
      (latest.current.initialFocus?.current ?? initialFocusIn(element)).focus();
    };
    focusIn();
    // A dialog that places itself once laid out is hidden until then and cannot take focus yet.
    queueMicrotask(focusIn);
    return () => {
      close();
      if (opener instanceof HTMLElement && opener.isConnected && !opener.closest("[inert]")) opener.focus();
    };
  }, [opener]);

  const dialog = (
    <div
      ref={(element) => {
        box.current = element;
        assignRef(props.boxRef, element);
      }}
      className={props.className}
      role={role}
      aria-modal="true"
      aria-labelledby={props.label === undefined ? titleId : undefined}
      aria-label={props.label}
      aria-busy={busy || undefined}
      tabIndex={-1}
      style={props.style}
      onContextMenu={props.onContextMenu}
      onPointerDown={props.onPointerDown}
    >
      <TitleId.Provider value={titleId}>{children}</TitleId.Provider>
    </div>
  );

  if (scrimClassName === null) return dialog;
  return (
    <div
      ref={scrim}
      className={`scrim ${scrimClassName}`.trim()}
      onPointerDown={(event) => {
        pressedOnScrim.current = event.target === event.currentTarget;
      }}
      onClick={(event) => {
        const fromScrim = pressedOnScrim.current || event.detail === 0;
        pressedOnScrim.current = false;
        if (event.target === event.currentTarget && fromScrim && !latest.current.busy) latest.current.onClose();
      }}
      onDragOver={props.onDragOver}
      onDrop={props.onDrop}
    >
      {dialog}
    </div>
  );
}

export interface DialogTitleProps extends HTMLAttributes<HTMLHeadingElement> {
  as?: "h2" | "h3";
}

/** The dialog's title; the dialog is labelled by it. */
export function DialogTitle({ as: Tag = "h2", ...rest }: DialogTitleProps) {
  const id = useContext(TitleId);
  return <Tag id={id} {...rest} />;
}
