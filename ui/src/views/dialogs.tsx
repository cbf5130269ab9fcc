import { useState } from "preact/hooks";
import { useCall, useShell } from "../context";
import {
  CustomPrefix,
  TokenNames,
  ThemeError,
  deleteCustomTheme,
  saveCustomTheme,
  type Theme,
  type Tokens,
} from "../prefs/themes";
import { Dialog, Loaded } from "./common";

export function AboutDialog({ onClose }: { onClose(): void }) {
  const { t } = useShell();
  const [about] = useCall<{ version: string; dataDir: string }>("GetAboutInfo", [], []);
  return (
    <Dialog title={t("ui.help.about")} onClose={onClose}>
      <Loaded state={about}>
        {(a) => (
          <div class="about">
            <p>Zarnkit Desktop</p>
            <p>{t("ui.about.version", { version: a.version })}</p>
            <p class="path">{t("ui.about.dataDir", { dir: a.dataDir })}</p>
          </div>
        )}
      </Loaded>
    </Dialog>
  );
}

export function ProxyDialog({ onClose }: { onClose(): void }) {
  const { t, transport, notify } = useShell();
  const [cfg] = useCall<{ value: string; envOverride?: string }>("GetGitHubProxy", [], []);
  const [value, setValue] = useState<string | null>(null);
  return (
    <Dialog title={t("ui.tools.proxy")} onClose={onClose}>
      <Loaded state={cfg}>
        {(c) => (
          <form
            class="form"
            onSubmit={(e) => {
              e.preventDefault();
              transport.call("SetGitHubProxy", value ?? c.value).then(onClose, (err) => notify(String(err)));
            }}
          >
            <label>
              {t("ui.tools.proxyPrompt")}
              <input value={value ?? c.value} onInput={(e) => setValue(e.currentTarget.value)} />
            </label>
            {c.envOverride && <p class="tag warn">{t("ui.tools.proxyEnv", { value: c.envOverride })}</p>}
            <div class="actions">
              <button type="button" onClick={onClose}>
                {t("ui.common.cancel")}
              </button>
              <button type="submit">{t("ui.common.save")}</button>
            </div>
          </form>
        )}
      </Loaded>
    </Dialog>
  );
}

// A new custom theme starting from the current one, or the current custom
// theme edited or deleted (`saved` is then undefined).
export function ThemeEditor(props: { base: Theme; onSaved(list: Theme[], saved?: Theme): void; onClose(): void }) {
  const { t, store } = useShell();
  const editing = props.base.id.startsWith(CustomPrefix);
  const [name, setName] = useState(editing ? props.base.name : t("ui.theme.copyOf", { name: props.base.name }));
  const [tokens, setTokens] = useState<Tokens>({ ...props.base.tokens });
  const [error, setError] = useState("");
  const save = () => {
    const theme: Theme = { id: editing ? props.base.id : `${CustomPrefix}${Date.now().toString(36)}`, name, tokens };
    try {
      props.onSaved(saveCustomTheme(store, theme), theme);
      props.onClose();
    } catch (err) {
      setError(err instanceof ThemeError ? err.message : String(err));
    }
  };
  return (
    <Dialog title={t("ui.tools.customThemes")} onClose={props.onClose}>
      <form
        class="form theme-editor"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <label>
          {t("ui.theme.name")}
          <input required value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <div class="tokens">
          {TokenNames.map((n) => (
            <label key={n}>
              <input type="color" value={tokens[n]} onInput={(e) => setTokens({ ...tokens, [n]: e.currentTarget.value })} />
              {n}
            </label>
          ))}
        </div>
        {error && <p class="error">{error}</p>}
        <div class="actions">
          {editing && (
            <button
              type="button"
              class="danger"
              onClick={() => {
                props.onSaved(deleteCustomTheme(store, props.base.id));
                props.onClose();
              }}
            >
              {t("ui.theme.delete")}
            </button>
          )}
          <button type="button" onClick={props.onClose}>
            {t("ui.common.cancel")}
          </button>
          <button type="submit">{t("ui.common.save")}</button>
        </div>
      </form>
    </Dialog>
  );
}
