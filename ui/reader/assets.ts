import { getAsset, type Asset } from "../store";

export type AssetLoader = (assetId: string) => Promise<Asset | undefined>;

/**
 * Asset records for one opening of a book. An asset's bytes never change once
 * stored, so each is read from the database once; a failed read is retried.
 */
export function cachedAssetLoader(load: AssetLoader = getAsset): AssetLoader {
  const assets = new Map<string, Promise<Asset | undefined>>();
  return (assetId) => {
    let pending = assets.get(assetId);
    if (!pending) {
      pending = load(assetId);
      assets.set(assetId, pending);
      pending.catch(() => assets.delete(assetId));
    }
    return pending;
  };
}
