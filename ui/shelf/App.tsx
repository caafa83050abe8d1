import { useCallback, useEffect, useLayoutEffect, useState } from "react";
import { hasHostBridge } from "../host";
import { Shelf } from "./Shelf";
import { followSystemTheme } from "./theme";
import type { AppWiring } from "./wiring";

export type Screen = { kind: "shelf" } | { kind: "reader"; bookId: string; pageOrder: number };

export interface AppProps {
  wiring?: AppWiring;
}

export function App({ wiring = {} }: AppProps) {
  const [screen, setScreen] = useState<Screen>({ kind: "shelf" });
  const { renderReader, shelf } = wiring;

  // Before the first paint, so a dark system never sees a light frame first.
  useLayoutEffect(() => followSystemTheme(), []);
  useEffect(() => {
    document.documentElement.dataset.host = hasHostBridge() ? "native" : "browser";
  }, []);

  const openBook = useCallback(
    (bookId: string, pageOrder: number) => {
      if (renderReader) setScreen({ kind: "reader", bookId, pageOrder });
    },
    [renderReader],
  );
  const leaveReader = useCallback(() => setScreen({ kind: "shelf" }), []);

  return (
    <div className="app-root">
      {screen.kind === "reader" && renderReader ? (
        renderReader({ bookId: screen.bookId, pageOrder: screen.pageOrder, onLeave: leaveReader })
      ) : (
        <Shelf
          onOpenBook={openBook}
          dialogs={shelf?.dialogs}
          quietUpdateCheck={shelf?.quietUpdateCheck}
          onShown={shelf?.onShown}
          onBookDeleted={shelf?.onBookDeleted}
        />
      )}
    </div>
  );
}
