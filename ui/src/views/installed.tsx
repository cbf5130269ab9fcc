import { useState } from "preact/hooks";
import { useCall, useShell } from "../context";
import { formatSize } from "../format";
import { loadFavorites, toggleFavorite } from "../prefs/lists";
import type { InstalledPackage } from "../records";
import { Loaded, Pager } from "./common";

export function Installed({ pageSize }: { pageSize: number }) {
  const { t, store } = useShell();
  const [list] = useCall<InstalledPackage[]>("ListInstalledQuick", [], []);
  const [favorites, setFavorites] = useState(() => loadFavorites(store));
  const [onlyFavorites, setOnlyFavorites] = useState(false);
  const [page, setPage] = useState(1);
  return (
    <div class="installed">
      <label class="check">
        <input type="checkbox" checked={onlyFavorites} onChange={(e) => setOnlyFavorites(e.currentTarget.checked)} />
        {t("ui.installed.favoritesOnly")}
      </label>
      <Loaded state={list}>
        {(all) => {
          const rows = (all ?? []).filter((p) => !onlyFavorites || favorites.includes(p.name));
          if (rows.length === 0) return <p class="muted">{t("ui.installed.none")}</p>;
          const pages = Math.max(1, Math.ceil(rows.length / pageSize));
          const p = Math.min(page, pages);
          return (
            <>
              <table class="table">
                <thead>
                  <tr>
                    <th />
                    <th>{t("ui.view.installed")}</th>
                    <th>{t("ui.details.version")}</th>
                    <th>{t("ui.details.bucket")}</th>
                    <th>{t("ui.installed.size")}</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.slice((p - 1) * pageSize, p * pageSize).map((pkg) => (
                    <tr key={pkg.name}>
                      <td>
                        <button
                          class={favorites.includes(pkg.name) ? "icon star on" : "icon star"}
                          title={t("ui.installed.favorite")}
                          aria-pressed={favorites.includes(pkg.name)}
                          onClick={() => setFavorites(toggleFavorite(store, pkg.name))}
                        >
                          ★
                        </button>
                      </td>
                      <td>
                        <span class="name">{pkg.name}</span>
                        <span class="description">{pkg.description}</span>
                      </td>
                      <td>
                        {pkg.version} {pkg.versionLocked && <span class="tag">{t("ui.installed.locked")}</span>}
                      </td>
                      <td>{pkg.bucket}</td>
                      <td>{formatSize(pkg.installSize)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              <Pager page={p} pages={pages} onPage={setPage} />
            </>
          );
        }}
      </Loaded>
    </div>
  );
}

export function Updates() {
  const { t } = useShell();
  const [list] = useCall<InstalledPackage[]>("ListInstalled", [], []);
  return (
    <Loaded state={list}>
      {(all) => {
        const rows = (all ?? []).filter((p) => p.updateAvailable);
        if (rows.length === 0) return <p class="muted">{t("ui.updates.none")}</p>;
        return (
          <table class="table">
            <thead>
              <tr>
                <th>{t("ui.view.installed")}</th>
                <th>{t("ui.details.version")}</th>
                <th>{t("ui.updates.latest")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {rows.map((p) => (
                <tr key={p.name}>
                  <td>{p.name}</td>
                  <td>{p.version}</td>
                  <td>{p.latestVersion}</td>
                  <td>
                    <button disabled title={t("ui.details.installUnavailable")}>
                      {t("ui.details.install")}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        );
      }}
    </Loaded>
  );
}
