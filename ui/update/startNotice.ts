import { hasHostBridge, invokeHost } from "../host";
import "./update.css";

/** What the host answers when the page says it shows the shelf. */
export interface ReadyAnswer {
  /** Why the built-in UI is shown instead of an installed update; given once. */
  notice: string | null;
}

const NOTICE_CLASS = "up-notice";

/**
 * Tells the host that this UI started (the shelf is on screen), so it keeps
 * it; an installed update that never says so is replaced by the built-in UI.
 * When the host has a notice for the user, it is shown above the shelf until
 * dismissed.
 */
export async function reportShelfShown(): Promise<void> {
  if (!hasHostBridge()) return;
  let answer: ReadyAnswer;
  try {
    answer = await invokeHost<ReadyAnswer>("ui_ready");
  } catch {
    return;
  }
  if (answer?.notice) showNotice(answer.notice);
}

/** A plain element of its own, so that the notice needs nothing from the shelf. */
export function showNotice(text: string): void {
  document.querySelector(`.${NOTICE_CLASS}`)?.remove();
  const box = document.createElement("div");
  box.className = NOTICE_CLASS;
  box.setAttribute("role", "status");
  const message = document.createElement("span");
  message.className = "up-notice-text";
  message.textContent = text;
  const close = document.createElement("button");
  close.type = "button";
  close.className = "up-notice-close";
  close.textContent = "知道了";
  close.addEventListener("click", () => box.remove());
  box.append(message, close);
  document.body.append(box);
}
