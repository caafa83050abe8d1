import { useState } from "react";
import { Dialog, DialogTitle } from "../common";
import { OPEN_FAILED, confirmOpenText, openExternal } from "./external";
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
    <Dialog className="dialog rd-link-confirm dialog-rise" role="alertdialog" busy={busy} onClose={onClose}>
      <DialogTitle as="h3" className="rd-link-confirm-title">
        {confirmOpenText(url)}
      </DialogTitle>
      <div className="rd-link-confirm-actions">
        <button type="button" className="btn-ghost" onClick={onClose} disabled={busy} autoFocus>
          取消
        </button>
        <button type="button" className="rd-link-confirm-open" onClick={confirm} disabled={busy}>
          打开
        </button>
      </div>
    </Dialog>
  );
}
