import type { ComponentChildren } from "preact";
import { useShell, type CallState } from "../context";

export function NotAvailable({ methods }: { methods: string[] }) {
  const { t } = useShell();
  return (
    <div class="not-available" role="status">
      <h2>{t("ui.notAvailable.title")}</h2>
      <p>{t("ui.notAvailable.body", { methods: methods.join(", ") })}</p>
    </div>
  );
}

// Renders a call's state: loading, missing method, error, or the data.
export function Loaded<T>({ state, children }: { state: CallState<T>; children: (data: T) => ComponentChildren }) {
  const { t } = useShell();
  switch (state.status) {
    case "loading":
      return <p class="muted">{t("ui.common.loading")}</p>;
    case "missing":
      return <NotAvailable methods={[state.method]} />;
    case "error":
      return <p class="error">{t("ui.common.error", { error: state.error })}</p>;
    default:
      return <>{children(state.data)}</>;
  }
}

export function Dialog({ title, onClose, children }: { title: string; onClose(): void; children: ComponentChildren }) {
  const { t } = useShell();
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="dialog" role="dialog" aria-label={title}>
        <header>
          <h2>{title}</h2>
          <button class="icon" title={t("ui.common.close")} onClick={onClose}>
            ✕
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}

export function Pager({ page, pages, onPage }: { page: number; pages: number; onPage(p: number): void }) {
  const { t } = useShell();
  if (pages <= 1) return null;
  return (
    <div class="pager">
      <button disabled={page <= 1} onClick={() => onPage(page - 1)}>
        {t("ui.browse.prev")}
      </button>
      <span class="page-label">{t("ui.browse.page", { page, pages })}</span>
      <button disabled={page >= pages} onClick={() => onPage(page + 1)}>
        {t("ui.browse.next")}
      </button>
    </div>
  );
}
