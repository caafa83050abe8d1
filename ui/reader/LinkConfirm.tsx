import { useState } from "react";
import { OPEN_FAILED, confirmOpenText, openExternal } from "./external";
import { useOverlayEscape } from "./useOverlay";
import "../shelf/dialog.css";
import "./linkConfirm.css";

export interface LinkConfirmProps {
  url: string;
  onClose: () => void;
  /** Tells the user when the system could not open the address. */
  onFailure: (text: string) => void;
  open?: (url: string) => Promise<void>;
}

/** Asks before an address from a PDF leaves the program for the system's browser. */
export function LinkConfirm({ url, onClose, onFailure, open = openExternal }: LinkConfirmProps) {
  const [busy, setBusy] = useState(false);
  useOverlayEscape(onClose);
  const confirm = () => {
    setBusy(true);
    open(url)
      .catch((failure: unknown) => {
        console.error(OPEN_FAILED, failure);
        onFailure(failure instanceof Error && failure.message ? failure.message : OPEN_FAILED);
      })
      .finally(onClose);
  };
  return (
    <div className="scrim" onClick={(event) => event.target === event.currentTarget && !busy && onClose()}>
      <div className="dialog rd-link-confirm dialog-rise" role="alertdialog" aria-modal="true" aria-labelledby="rd-link-confirm-title">
        <h3 id="rd-link-confirm-title" className="rd-link-confirm-title">
          {confirmOpenText(url)}
        </h3>
        <div className="rd-link-confirm-actions">
          <button type="button" className="btn-ghost" onClick={onClose} disabled={busy} autoFocus>
            取消
          </button>
          <button type="button" className="rd-link-confirm-open" onClick={confirm} disabled={busy}>
            打开
          </button>
        </div>
      </div>
    </div>
  );
}
