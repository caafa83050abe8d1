// Every dialog of the program, each with what it needs to open on its own.
import { vi } from "vitest";
import type { ReactNode } from "react";
import { ImportDialog } from "../../import";
import { SyncDialog } from "../../nas";
import { BackupDialog } from "../../backup";
import { UpdateDialog } from "../../update";
import { ExportDialog } from "../../export";
import { PenTestDialog } from "../../ink/pentest";
import { ColorPicker } from "../../ink/picker";
import { DeleteConfirm } from "../../shelf/DeleteConfirm";
import { PageManager } from "../../reader";
import type { Book, Page } from "../../store";

export const book: Book = { id: "b1", title: "山海经笔记", coverColor: "#b5443a", createdAt: 0, updatedAt: 0, lastPageOrder: 0, pageCount: 2 };
export const pages: Page[] = [0, 1].map((order) => ({ id: `p${order}`, bookId: "b1", order, kind: "blank", pattern: "ruled", width: 1240, height: 1754 }));

export type Render = (close: () => void, opener: HTMLElement) => ReactNode;

export const dialogs: Array<{ name: string; render: Render }> = [
  { name: "导入资料", render: (close) => <ImportDialog onClose={close} onDone={() => {}} /> },
  { name: "NAS 同步", render: (close) => <SyncDialog onClose={close} onSynced={() => {}} /> },
  { name: "备份与还原", render: (close) => <BackupDialog onClose={close} onRestored={() => {}} /> },
  { name: "软件更新", render: (close) => <UpdateDialog onClose={close} reload={() => {}} /> },
  {
    name: "导出 PDF",
    render: (close) => <ExportDialog book={book} pages={pages} currentIndex={0} save={vi.fn()} onClose={close} strokesOf={async () => []} />,
  },
  { name: "手写笔检测", render: (close) => <PenTestDialog onClose={close} /> },
  {
    name: "选择颜色",
    render: (close, opener) => (
      <ColorPicker
        anchor={opener}
        initialColor="#1F4FA0"
        presets={["#1F4FA0", "#B5443A"]}
        editIndex={null}
        onColorChange={() => {}}
        onPresetStore={close}
        onDone={close}
        onCancel={close}
      />
    ),
  },
  { name: "删除《山海经笔记》？", render: (close) => <DeleteConfirm book={book} onCancel={close} onConfirm={async () => close()} /> },
  {
    name: "页面管理",
    render: (close) => (
      <PageManager pages={pages} currentIndex={0} appending={false} onClose={close} onJump={close} onAddBlank={() => {}} onDeleteCurrent={() => {}} onAppend={() => {}} />
    ),
  },
];
