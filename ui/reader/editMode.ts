// Edit mode is a per-device preference: on when nothing or "1" is stored, or
// when the store cannot be read; any other stored value means off.

import { readPreference, writePreference } from "../store";

export const EDIT_MODE_KEY = "pennark.edit-mode";

export const EDITING_NOTICE = "编辑中 · 手势不翻页";
export const READING_NOTICE = "阅读中 · 左右滑动翻页";

export function loadEditMode(): boolean {
  const value = readPreference(EDIT_MODE_KEY);
  return value === null || value === "1";
}

export function saveEditMode(on: boolean): void {
  writePreference(EDIT_MODE_KEY, on ? "1" : "0");
}

export function editModeNotice(on: boolean): string {
  return on ? EDITING_NOTICE : READING_NOTICE;
}
