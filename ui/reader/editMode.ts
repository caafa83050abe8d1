// Edit mode is a per-device preference: on when nothing or "1" is stored, or
// when the store cannot be read; any other stored value means off.

export const EDIT_MODE_KEY = "pennark.edit-mode";

export const EDITING_NOTICE = "编辑中 · 手势不翻页";
export const READING_NOTICE = "阅读中 · 左右滑动翻页";

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function loadEditMode(): boolean {
  try {
    const value = storage()?.getItem(EDIT_MODE_KEY) ?? null;
    return value === null || value === "1";
  } catch {
    return true;
  }
}

export function saveEditMode(on: boolean): void {
  try {
    storage()?.setItem(EDIT_MODE_KEY, on ? "1" : "0");
  } catch {
    // A full or unavailable store keeps the mode for this session only.
  }
}

export function editModeNotice(on: boolean): string {
  return on ? EDITING_NOTICE : READING_NOTICE;
}
