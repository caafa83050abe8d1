// The page-wide side of a modal dialog: which dialog is on top, the rest of the
// page made inert, Tab kept inside and Escape taken before anything else hears it.

export interface ModalEntry {
  /** The dialog box: focus stays inside it. */
  box: HTMLElement;
  /** The outermost element of the dialog (its scrim, or the box): everything beside it is inert. */
  root: HTMLElement;
  /** Escape while this dialog is on top; the event is already stopped. */
  onEscape: (event: KeyboardEvent) => void;
}

interface Opened {
  entry: ModalEntry;
  /** Elements this dialog made inert, to be given back when it closes. */
  inerted: HTMLElement[];
}

const stack: Opened[] = [];

/** Elements outside the dialog that shared content should never lose: live notices above every dialog. */
export const ABOVE_DIALOGS_ATTRIBUTE = "data-above-dialogs";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function visible(element: HTMLElement): boolean {
  return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden";
}

// A group of radio buttons is one Tab stop: its checked button, or its first when none is.
function radioStop(el: HTMLElement, box: HTMLElement): boolean {
  if (!(el instanceof HTMLInputElement) || el.type !== "radio" || !el.name) return true;
  const group = Array.from(box.querySelectorAll<HTMLInputElement>(`input[type="radio"][name="${CSS.escape(el.name)}"]`));
  const checked = group.find((r) => r.checked);
  return checked ? checked === el : group[0] === el;
}

/** What Tab can reach inside `box`, in document order. */
export function focusablesIn(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.closest("[inert]") && visible(el) && radioStop(el, box),
  );
}

/** Where focus goes on open: a marked element, else the first field, else the primary button, else the first control. */
export function initialFocusIn(box: HTMLElement): HTMLElement {
  const all = focusablesIn(box);
  const marked = all.find((el) => el.hasAttribute("data-autofocus") || el === document.activeElement);
  if (marked) return marked;
  const field = all.find((el) => el.matches('input:not([type="radio"]):not([type="checkbox"]):not([type="file"]), select, textarea'));
  if (field) return field;
  const primary = all.find((el) => el.matches(".btn-primary"));
  return primary ?? all[0] ?? box;
}

function top(): Opened | undefined {
  return stack[stack.length - 1];
}

// Every sibling of every ancestor of the dialog, up to the body, is made inert.
function inertAround(root: HTMLElement): HTMLElement[] {
  const changed: HTMLElement[] = [];
  for (let node: HTMLElement | null = root; node && node !== document.body && node.parentElement; node = node.parentElement) {
    for (const sibling of Array.from(node.parentElement.children)) {
      if (sibling === node || !(sibling instanceof HTMLElement)) continue;
      if (sibling.inert || sibling.hasAttribute(ABOVE_DIALOGS_ATTRIBUTE) || sibling.tagName === "SCRIPT") continue;
      sibling.inert = true;
      changed.push(sibling);
    }
  }
  return changed;
}

function cycleTab(event: KeyboardEvent, box: HTMLElement): void {
  const all = focusablesIn(box);
  if (all.length === 0) {
    event.preventDefault();
    box.focus();
    return;
  }
  const first = all[0];
  const last = all[all.length - 1];
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && box.contains(active) && active !== box;
  if (event.shiftKey && (!inside || active === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || active === last)) {
    event.preventDefault();
    first.focus();
  }
}

function onKeyDown(event: KeyboardEvent): void {
  const opened = top();
  if (!opened) return;
  if (event.key === "Escape") {
    // Nothing behind the dialog hears it: the reader would leave the book.
    event.preventDefault();
    event.stopImmediatePropagation();
    opened.entry.onEscape(event);
  } else if (event.key === "Tab") {
    cycleTab(event, opened.entry.box);
  }
}

function onFocusIn(event: FocusEvent): void {
  const opened = top();
  const target = event.target;
  if (!opened || !(target instanceof Node) || opened.entry.box.contains(target)) return;
  if (target instanceof Element && target.closest(`[${ABOVE_DIALOGS_ATTRIBUTE}]`)) return;
  initialFocusIn(opened.entry.box).focus();
}

// Installed once, as early as possible: a window listener on the capture
// phase added before any screen's own runs ahead of all of them.
let installed = false;
function install(): void {
  if (installed || typeof window === "undefined" || typeof window.addEventListener !== "function") return;
  installed = true;
  window.addEventListener("keydown", onKeyDown, true);
  document.addEventListener("focusin", onFocusIn, true);
}
install();

/** Opens `entry` on top of any open dialog; the returned function closes it. */
export function openModal(entry: ModalEntry): () => void {
  install();
  const opened: Opened = { entry, inerted: inertAround(entry.root) };
  stack.push(opened);
  return () => {
    const at = stack.indexOf(opened);
    if (at < 0) return;
    stack.splice(at, 1);
    for (const element of opened.inerted) element.inert = false;
  };
}

/** Whether a modal dialog is open (for entry points that must not start while one is). */
export function modalOpen(): boolean {
  return stack.length > 0;
}
