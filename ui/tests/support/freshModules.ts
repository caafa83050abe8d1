// A fresh, empty IndexedDB (fake-indexeddb under Node) and fresh page-layer
// modules, so no database connection or module state leaks between tests.
// `load` does the dynamic imports, written in the test file so their paths
// resolve from there.

import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { vi } from "vitest";

export async function freshModules<T>(load: () => Promise<T>): Promise<T> {
  globalThis.indexedDB = new IDBFactory();
  vi.resetModules();
  return load();
}
