// The backup file's name: apart from the archive code, which loads on first use.

const twoDigits = (value: number) => String(value).padStart(2, "0");

/** "墨舟备份-{yyyyMMdd}-{HHmm}.pennark" in local time. */
export function backupFileName(now: Date = new Date()): string {
  const date = `${String(now.getFullYear()).padStart(4, "0")}${twoDigits(now.getMonth() + 1)}${twoDigits(now.getDate())}`;
  return `墨舟备份-${date}-${twoDigits(now.getHours())}${twoDigits(now.getMinutes())}.pennark`;
}
