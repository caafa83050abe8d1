import { useEffect, useState } from "react";
import { followSystemTheme } from "./theme";
import { hasHostBridge } from "../host";

export type Screen = { kind: "shelf" } | { kind: "reader"; bookId: string; pageOrder: number };

export function App() {
  const [screen] = useState<Screen>({ kind: "shelf" });

  useEffect(() => followSystemTheme(), []);
  useEffect(() => {
    document.documentElement.dataset.host = hasHostBridge() ? "native" : "browser";
  }, []);

  return (
    <div className="app-root">
      {screen.kind === "shelf" && (
        <div className="shelf">
          <div className="shelf-brand">
            <h1>墨 舟</h1>
            <div>PENNARK LIBRARY</div>
          </div>
        </div>
      )}
    </div>
  );
}
