import { useState } from "preact/hooks";
import { useCall, useShell } from "../context";
import { safeWebURL } from "../format";
import type { InstallManifestInfo, PackageInfo } from "../records";
import { Dialog, Loaded } from "./common";

// A package's details beside the list: its catalog record, the manifest
// as the install would use it, and the per-package overrides.
export function PackageDetails({ pkg, onClose }: { pkg: PackageInfo; onClose(): void }) {
  const { t, transport, notify } = useShell();
  const ref = pkg.bucket ? `${pkg.bucket}/${pkg.name}` : pkg.name;
  const [info, reload] = useCall<InstallManifestInfo>("GetPackageManifestInspect", [ref], [ref]);
  const [dialog, setDialog] = useState<"download" | "manifest" | null>(null);
  const homepage = safeWebURL(pkg.homepage);

  const run = async (method: string, ...args: unknown[]) => {
    try {
      await transport.call(method, ...args);
      notify("");
      reload();
      return true;
    } catch (err) {
      notify(t("ui.common.error", { error: err instanceof Error ? err.message : String(err) }));
      return false;
    }
  };

  return (
    <aside class="details" aria-label={pkg.name}>
      <header>
        <h2>
          <span class="name">{pkg.name}</span> <span class="version">{pkg.version}</span>
        </h2>
        <button class="icon" title={t("ui.common.close")} onClick={onClose}>
          ✕
        </button>
      </header>
      <p class="description">{pkg.description}</p>
      <dl>
        <dt>{t("ui.details.bucket")}</dt>
        <dd>{pkg.bucket}</dd>
        {pkg.homepage && (
          <>
            <dt>{t("ui.details.homepage")}</dt>
            <dd>
              {homepage ? (
                <a href={homepage} target="_blank" rel="noopener noreferrer">
                  {pkg.homepage}
                </a>
              ) : (
                pkg.homepage
              )}
            </dd>
          </>
        )}
      </dl>
      <div class="actions">
        <button disabled title={t("ui.details.installUnavailable")}>
          {t("ui.details.install")}
        </button>
        <button onClick={() => run("HideCatalogPackage", pkg.name).then((ok) => ok && onClose())}>
          {t("ui.details.hide")}
        </button>
      </div>
      <Loaded state={info}>
        {(m) => (
          <div class="manifest-info">
            <dl>
              {m.architecture && (
                <>
                  <dt>{t("ui.details.architecture")}</dt>
                  <dd>{m.architecture}</dd>
                </>
              )}
              {(m.downloadUrls ?? []).length > 0 && (
                <>
                  <dt>{t("ui.details.downloads")}</dt>
                  <dd>
                    <ul class="urls">
                      {(m.downloadUrls ?? []).map((u) => (
                        <li key={u}>{u}</li>
                      ))}
                    </ul>
                  </dd>
                </>
              )}
              <dt>{t("ui.details.manifestPath")}</dt>
              <dd class="path">{m.manifestPath}</dd>
            </dl>
            {m.urlOverrideActive && (
              <p class="tag warn">
                {t("ui.details.urlOverride")} {m.urlOverrideStale && t("ui.details.stale")}
              </p>
            )}
            {m.jsonOverrideActive && (
              <p class="tag warn">
                {t("ui.details.jsonOverride")} {m.jsonOverrideStale && t("ui.details.stale")}
              </p>
            )}
            {m.unverified && <p class="tag danger">{t("ui.details.unverified")}</p>}
            <div class="actions">
              <button onClick={() => setDialog("download")}>{t("ui.override.download")}</button>
              {m.urlOverrideActive && (
                <button onClick={() => run("ClearManifestDownloadOverride", ref)}>{t("ui.override.clearDownload")}</button>
              )}
              <button onClick={() => setDialog("manifest")}>{t("ui.override.manifest")}</button>
              {m.jsonOverrideActive && (
                <button onClick={() => run("ClearManifestJSONOverride", ref)}>{t("ui.override.clearManifest")}</button>
              )}
            </div>
            <h3>{t("ui.details.manifest")}</h3>
            <pre class="manifest">{m.manifestJSON}</pre>
            {dialog === "download" && (
              <DownloadOverride
                name={ref}
                onCancel={() => setDialog(null)}
                onSave={(url, hash) =>
                  run("SetManifestDownloadOverrideWithHash", ref, url, hash).then((ok) => ok && setDialog(null))
                }
              />
            )}
            {dialog === "manifest" && (
              <ManifestOverride
                name={ref}
                text={m.manifestJSON}
                onCancel={() => setDialog(null)}
                onSave={(text) => run("SetManifestJSONOverride", ref, text).then((ok) => ok && setDialog(null))}
              />
            )}
          </div>
        )}
      </Loaded>
    </aside>
  );
}

function DownloadOverride(props: { name: string; onCancel(): void; onSave(url: string, hash: string): void }) {
  const { t } = useShell();
  const [url, setURL] = useState("");
  const [hash, setHash] = useState("");
  return (
    <Dialog title={t("ui.override.downloadTitle", { name: props.name })} onClose={props.onCancel}>
      <form
        class="form"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSave(url, hash);
        }}
      >
        <label>
          {t("ui.override.url")}
          <input type="url" required value={url} onInput={(e) => setURL(e.currentTarget.value)} />
        </label>
        <label>
          {t("ui.override.hash")}
          <input value={hash} onInput={(e) => setHash(e.currentTarget.value)} />
        </label>
        <div class="actions">
          <button type="button" onClick={props.onCancel}>
            {t("ui.common.cancel")}
          </button>
          <button type="submit">{t("ui.common.save")}</button>
        </div>
      </form>
    </Dialog>
  );
}

function ManifestOverride(props: { name: string; text: string; onCancel(): void; onSave(text: string): void }) {
  const { t } = useShell();
  const [text, setText] = useState(props.text);
  return (
    <Dialog title={t("ui.override.manifestTitle", { name: props.name })} onClose={props.onCancel}>
      <form
        class="form"
        onSubmit={(e) => {
          e.preventDefault();
          props.onSave(text);
        }}
      >
        <textarea rows={20} spellcheck={false} value={text} onInput={(e) => setText(e.currentTarget.value)} />
        <div class="actions">
          <button type="button" onClick={props.onCancel}>
            {t("ui.common.cancel")}
          </button>
          <button type="submit">{t("ui.common.save")}</button>
        </div>
      </form>
    </Dialog>
  );
}
