import { useEffect, useRef, type ChangeEvent } from "react";
import type { Page } from "../store";
import "./pageManager.css";

export const APPEND_ACCEPT = ".pdf,application/pdf,image/*";

export interface PageManagerProps {
  pages: readonly Page[];
  currentIndex: number;
  appending: boolean;
  onClose: () => void;
  onJump: (index: number) => void;
  onAddBlank: () => void;
  onDeleteCurrent: () => void;
  onAppend: (files: File[]) => void;
}

/** The bottom sheet listing the book's pages, with the page operations. */
export function PageManager(props: PageManagerProps) {
  const { pages, currentIndex, appending } = props;
  const stripRef = useRef<HTMLDivElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const pageNumber = currentIndex + 1;

  useEffect(() => {
    const strip = stripRef.current;
    const item = strip?.children[currentIndex] as HTMLElement | undefined;
    if (!strip || !item) return;
    // Centre the current item in the strip; the page itself scrolls only as far as needed.
    item.scrollIntoView({ inline: "center", block: "nearest", behavior: "auto" });
  }, [currentIndex, pages.length]);

  const chosen = (event: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(event.target.files ?? []);
    // Reset at once, so choosing the same files again later fires a change.
    event.target.value = "";
    if (files.length > 0) props.onAppend(files);
  };

  return (
    <div className="scrim pm-scrim" onClick={props.onClose}>
      <div
        className="pm"
        role="dialog"
        aria-modal="true"
        aria-label="页面管理"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="pm-handle" aria-hidden="true" />
        <div className="pm-head">
          <h2>页面</h2>
          <span className="pm-count">
            共 {pages.length} 页 · 当前第 {pageNumber} 页
          </span>
          <button type="button" className="icon-btn pm-close" aria-label="关闭" onClick={props.onClose}>
            ✕
          </button>
        </div>
        <div className="pm-strip" ref={stripRef}>
          {pages.map((page, index) => (
            <button
              type="button"
              key={page.id}
              className={`pm-item${index === currentIndex ? " is-on" : ""}`}
              aria-current={index === currentIndex ? "page" : undefined}
              onClick={() => props.onJump(index)}
            >
              <span className={`pm-thumb kind-${page.kind}`} aria-hidden="true">
                <i />
                <i />
                <i />
                <i />
              </span>
              <span className="pm-label">第 {index + 1} 页</span>
            </button>
          ))}
        </div>
        <div className="pm-foot">
          <button type="button" className="pm-del" disabled={pages.length <= 1} onClick={props.onDeleteCurrent}>
            删除当前页
          </button>
          <button type="button" className="pm-add" disabled={appending} onClick={props.onAddBlank}>
            ＋ 空白页
          </button>
          <button type="button" className="pm-append" disabled={appending} onClick={() => fileRef.current?.click()}>
            {appending ? "续加中…" : "续加内容"}
          </button>
          <input ref={fileRef} type="file" multiple accept={APPEND_ACCEPT} hidden onChange={chosen} />
        </div>
        <div className="pm-hint">续加内容插在第 {pageNumber} 页之后 · 删除当前页会一并移除该页手写标注</div>
      </div>
    </div>
  );
}
