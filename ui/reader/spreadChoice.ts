// One page or two side by side: this device's choice, kept across books and restarts.
import { readPreference, writePreference } from "../store";
import type { SpreadChoice } from "./layout";

export const SPREAD_CHOICE_KEY = "pennark.reader.spread";

export function loadSpreadChoice(): SpreadChoice {
  const stored = readPreference(SPREAD_CHOICE_KEY);
  return stored === "one" || stored === "two" ? stored : "auto";
}

export function saveSpreadChoice(choice: SpreadChoice): void {
  writePreference(SPREAD_CHOICE_KEY, choice);
}
