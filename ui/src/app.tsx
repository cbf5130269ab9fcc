import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { ShellContext, type Shell } from "./context";
import { formatSize } from "./format";
import { translator } from "./i18n";
import { mark, marks } from "./marks";
import { MenuBar, type MenuItem } from "./menus";
import { loadHideDeprecated, saveHideDeprecated } from "./prefs/lists";
import { Locales, loadLocale, saveLocale, type LocaleCode } from "./prefs/locale";
import { PageSizeChoices, effectivePageSize, loadPageSize, savePageSize, type PageSizePref } from "./prefs/pagesize";
import { ShippedThemes, chromeOf, loadCustomThemes, loadTheme, saveThemeId, type Theme } from "./prefs/themes";
import { DefaultZoom, loadZoom, saveZoom, zoomIn, zoomOut } from "./prefs/zoom";
import type { InstalledPackage, Stats } from "./records";
import { Views, shortcutFor, type Action, type Menu, type View } from "./shortcuts";
import { Startup, type StartupState } from "./startup";
import { CallError, type Transport } from "./transport";
import { AboutDialog, ProxyDialog, ThemeEditor } from "./views/dialogs";
import { Browse } from "./views/browse";
import { Buckets } from "./views/buckets";
import { NotAvailable } from "./views/common";
import { Installed, Updates } from "./views/installed";

const viewShortcut = (v: View) => `Ctrl+${Views.indexOf(v) + 1}`;

// Methods the views not built yet will use; they say so instead of failing.
const pendingViews: Partial<Record<View, string[]>> = {
  recipes: ["ExportTemplateDefinitions", "Install"],
  storage: ["ListCachePackages", "RunCacheGC", "PurgeCachePackage"],
  history: ["GetActivityLogPage", "DeleteActivityLog", "ClearActivityLogByTimeRange"],
};

function applyTheme(theme: Theme, transport: Transport) {
  const root = document.documentElement;
  for (const [name, value] of Object.entries(theme.tokens)) root.style.setProperty(`--${name}`, value);
  const chrome = chromeOf(theme);
  root.style.colorScheme = chrome.light ? "light" : "dark";
  document.body.style.background = chrome.background;
  // Only a window has colours of its own; a browser page has the page.
  if (!transport.native) return;
  transport.call("WindowSetBackground", chrome.background, chrome.light).catch(() => {});
  transport.call("SetWindowChromeColors", chrome.caption, chrome.text, chrome.border).catch(() => {});
}

export function App({ transport, store, startup }: { transport: Transport; store: Storage; startup?: Startup }) {
  const [locale, setLocale] = useState<LocaleCode>(() =>
    loadLocale(store, navigator.languages?.length ? navigator.languages : [navigator.language]),
  );
  const t = useMemo(() => translator(locale), [locale]);
  // Started by the page's script before the first render where it can be.
  const boot = useMemo(() => startup ?? new Startup(transport), [startup, transport]);
  const [{ engine, indexReady }, setStartup] = useState<StartupState>(() => boot.state);
  const [view, setView] = useState<View>("browse");
  const [zoom, setZoom] = useState(() => loadZoom(store));
  const [customThemes, setCustomThemes] = useState(() => loadCustomThemes(store));
  const [theme, setTheme] = useState(() => loadTheme(store));
  const [pageSizePref, setPageSizePref] = useState<PageSizePref>(() => loadPageSize(store));
  const [hideDeprecated, setHideDeprecated] = useState(() => loadHideDeprecated(store));
  // The counters the program sent with the page, for the filter in force.
  const [stats, setStats] = useState<Stats | null>(
    () => transport.ahead?.<Stats>("GetStats", { hideDeprecated })?.result ?? null,
  );
  const [openMenu, setOpenMenu] = useState<Menu | null>(null);
  const [message, setMessage] = useState("");
  const [dialog, setDialog] = useState<"about" | "proxy" | "theme" | null>(null);
  const [focusSearch, setFocusSearch] = useState(0);
  const [workers, setWorkers] = useState<number | null>(null);
  const [listHeight, setListHeight] = useState<number | undefined>(undefined);
  const content = useRef<HTMLElement>(null);
  const firstData = useRef(false);
  // The deprecated filter the counters were last asked with; null before the first ask.
  const statsFor = useRef<boolean | null>(stats ? hideDeprecated : null);
  const hideNow = useRef(hideDeprecated);
  hideNow.current = hideDeprecated;
  const dragFrom = useRef(false);

  const shell: Shell = useMemo(() => ({ transport, t, store, notify: setMessage }), [transport, t, store]);
  const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));
  // A call the interface can live without: a missing method says so.
  const optional = useCallback(
    async (method: string, ...args: unknown[]) => {
      try {
        return await transport.call(method, ...args);
      } catch (err) {
        if (err instanceof CallError && err.missing) setMessage(`${t("ui.notAvailable.title")}: ${method}`);
        else setMessage(t("ui.common.error", { error: errorText(err) }));
        return undefined;
      }
    },
    [transport, t],
  );

  const refreshStats = useCallback(() => {
    statsFor.current = hideNow.current;
    transport.call<Stats>("GetStats", { hideDeprecated: hideNow.current }).then(
      (s) => setStats(s),
      (err) => setMessage(t("ui.common.error", { error: errorText(err) })),
    );
  }, [transport, t]);

  useLayoutEffect(() => {
    if (!stats || firstData.current) return;
    firstData.current = true;
    // Two frames later the counters are on screen.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        mark("data");
        if (transport.native) transport.call("WindowFirstData", marks()).catch(() => {});
      }),
    );
  }, [stats, transport]);

  // Start-up: the engine's readiness, then the search index. Followed from
  // before the first paint, and the counters asked for in the same turn as
  // the index is known to be ready: they are the first data on screen.
  useLayoutEffect(() => {
    const off = boot.subscribe((s) => {
      setStartup(s);
      if (s.indexReady && statsFor.current === null) refreshStats();
    });
    return () => {
      off();
      if (!startup) boot.dispose();
    };
  }, [boot]);

  useEffect(() => {
    if (engine.state === "ready") transport.call("GetTaskCenterHistory").catch(() => {});
  }, [engine.state, transport]);

  useEffect(() => {
    if (indexReady && statsFor.current !== null && statsFor.current !== hideDeprecated) refreshStats();
  }, [indexReady, hideDeprecated, refreshStats]);

  useEffect(() => {
    if (!indexReady) return;
    transport.call("StartBucketUpdateCheckIfStale").catch(() => {});
    transport.call("CheckDesktopUpdate", false).catch(() => {});
  }, [indexReady, transport]);
  useEffect(() => {
    if (!indexReady) return;
    return transport.on("activity:log-updated", refreshStats);
  }, [indexReady, transport, refreshStats]);

  // Before the paint, so the first frame already has the theme, zoom and
  // language and no second full restyle follows it.
  useLayoutEffect(() => applyTheme(theme, transport), [theme, transport]);
  useLayoutEffect(() => {
    (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = String(zoom);
  }, [zoom]);
  useLayoutEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  useEffect(() => {
    if (!content.current || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => setListHeight(entries[0]?.contentRect.height));
    ro.observe(content.current);
    return () => ro.disconnect();
  }, []);

  const pageSize = effectivePageSize(pageSizePref, listHeight);

  // Key presses can come faster than renders: each step starts from the
  // last step's result, not from the rendered value.
  const zoomNow = useRef(zoom);
  const changeZoom = (step: (z: number) => number) => {
    const z = step(zoomNow.current);
    zoomNow.current = z;
    saveZoom(store, z);
    setZoom(z);
  };
  const chooseTheme = (th: Theme) => {
    saveThemeId(store, th.id);
    setTheme(th);
  };
  const choosePageSize = (p: PageSizePref) => setPageSizePref(savePageSize(store, p));
  const chooseHideDeprecated = (hide: boolean) => {
    saveHideDeprecated(store, hide);
    setHideDeprecated(hide);
  };
  const chooseLocale = (code: LocaleCode) => {
    saveLocale(store, code);
    setLocale(code);
  };

  const checkUpdates = async () => {
    try {
      const list = await transport.call<InstalledPackage[]>("ListInstalled");
      const count = (list ?? []).filter((p) => p.updateAvailable).length;
      const text = count > 0 ? t("ui.packages.updatesFound", { count }) : t("ui.packages.noUpdates");
      setMessage(text);
      if (count > 0) setView("updates");
      transport.call("RecordCheckUpdatesResult", count, text).catch(() => {});
    } catch (err) {
      setMessage(t("ui.common.error", { error: errorText(err) }));
    }
  };
  const quit = () => {
    if (!window.confirm(t("ui.file.quitConfirm"))) return;
    if (transport.native) transport.call("WindowClose").catch(() => {});
    else window.close();
  };

  const act = (a: Action) => {
    switch (a.kind) {
      case "view":
        return setView(a.view);
      case "search":
        setView("browse");
        return setFocusSearch((n) => n + 1);
      case "zoom":
        return changeZoom(a.step === "in" ? zoomIn : a.step === "out" ? zoomOut : () => DefaultZoom);
      case "quit":
        return quit();
      case "checkUpdates":
        return void checkUpdates();
      case "updateBuckets":
        return void optional("UpdateBuckets", []);
      case "guide":
        return void optional("OpenDocs");
      case "menu":
        return setOpenMenu(a.menu);
    }
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        setOpenMenu(null);
        return;
      }
      const a = shortcutFor(e);
      if (!a) return;
      e.preventDefault();
      act(a);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  useEffect(() => {
    if (openMenu !== "tools" || engine.state !== "ready") return;
    transport.call<{ workers: number }>("GetDownloadWorkers").then((w) => setWorkers(w.workers), () => {});
  }, [openMenu, engine.state, transport]);

  const viewName = (v: View) => t(`ui.view.${v}`);
  const heading = (label: string): MenuItem => ({ label, heading: true });
  const menus: { id: Menu; label: string; accessKey: string; items: MenuItem[] }[] = [
    {
      id: "file",
      label: t("ui.menu.file"),
      accessKey: "f",
      items: [
        { label: t("ui.file.openRoot"), run: () => void optional("OpenZarnDataDir") },
        { label: t("ui.file.quit"), shortcut: "Ctrl+Q", run: quit },
      ],
    },
    {
      id: "view",
      label: t("ui.menu.view"),
      accessKey: "v",
      items: [
        ...Views.map((v) => ({ label: viewName(v), shortcut: viewShortcut(v), checked: view === v, run: () => setView(v) })),
        { label: t("ui.view.zoomIn"), shortcut: "Ctrl+=", run: () => act({ kind: "zoom", step: "in" }) },
        { label: t("ui.view.zoomOut"), shortcut: "Ctrl+-", run: () => act({ kind: "zoom", step: "out" }) },
        { label: `${t("ui.view.zoomReset")} (${Math.round(zoom * 100)}%)`, shortcut: "Ctrl+0", run: () => changeZoom(() => DefaultZoom) },
      ],
    },
    {
      id: "packages",
      label: t("ui.menu.packages"),
      accessKey: "p",
      items: [
        { label: t("ui.packages.manageBuckets"), shortcut: "Ctrl+1", run: () => setView("buckets") },
        { label: t("ui.packages.addBucket"), run: () => setView("buckets") },
        { label: t("ui.packages.updateBuckets"), shortcut: "Ctrl+Shift+U", run: () => act({ kind: "updateBuckets" }) },
        { label: t("ui.packages.search"), shortcut: "Ctrl+F", run: () => act({ kind: "search" }) },
        { label: t("ui.packages.checkUpdates"), shortcut: "Ctrl+U", run: () => void checkUpdates() },
      ],
    },
    {
      id: "tools",
      label: t("ui.menu.tools"),
      accessKey: "s",
      items: [
        heading(t("ui.tools.theme")),
        ...[...ShippedThemes, ...customThemes].map((th) => ({
          label: th.name,
          checked: theme.id === th.id,
          run: () => chooseTheme(th),
        })),
        { label: `${t("ui.tools.customThemes")}…`, run: () => setDialog("theme") },
        heading(t("ui.tools.pageSize")),
        { label: t("ui.tools.pageSizeAuto"), checked: pageSizePref.mode === "auto", run: () => choosePageSize({ mode: "auto" }) },
        ...PageSizeChoices.map((n) => ({
          label: String(n),
          checked: pageSizePref.mode === "custom" && pageSizePref.size === n,
          run: () => choosePageSize({ mode: "custom", size: n }),
        })),
        heading(t("ui.tools.deprecated")),
        { label: t("ui.tools.deprecatedHide"), checked: hideDeprecated, run: () => chooseHideDeprecated(true) },
        { label: t("ui.tools.deprecatedShow"), checked: !hideDeprecated, run: () => chooseHideDeprecated(false) },
        heading(t("ui.tools.language")),
        ...Locales.map((l) => ({ label: l.name, checked: locale === l.code, run: () => chooseLocale(l.code) })),
        heading(t("ui.tools.workers")),
        ...[2, 4, 6, 8].map((n) => ({
          label: String(n),
          checked: workers === n,
          disabled: engine.state !== "ready",
          run: () =>
            transport.call("SetDownloadWorkers", n).then(
              () => setWorkers(n),
              (err) => setMessage(t("ui.common.error", { error: errorText(err) })),
            ),
        })),
        heading(t("ui.tools.bucketSync")),
        { label: t("ui.notAvailable.title"), disabled: true },
        { label: t("ui.tools.taskCenter"), disabled: true },
        { label: `${t("ui.tools.proxy")}…`, run: () => setDialog("proxy") },
      ],
    },
    {
      id: "help",
      label: t("ui.menu.help"),
      accessKey: "h",
      items: [
        { label: t("ui.help.guide"), shortcut: "F1", run: () => void optional("OpenDocs") },
        { label: t("ui.help.doctor"), run: () => void optional("RunDoctor") },
        { label: t("ui.help.appUpdates"), run: () => void optional("CheckDesktopUpdate", true) },
        { label: t("ui.help.about"), run: () => setDialog("about") },
      ],
    },
  ];

  const counters: { view: View; label: string; value: string; extra?: string }[] = stats
    ? [
        {
          view: "buckets",
          label: t("ui.stats.buckets"),
          value: String(stats.bucketCount),
          extra: stats.bucketUpdatesCount > 0 ? t("ui.stats.bucketsPending", { count: stats.bucketUpdatesCount }) : undefined,
        },
        { view: "installed", label: t("ui.stats.installed"), value: String(stats.installedCount) },
        { view: "updates", label: t("ui.stats.updates"), value: String(stats.updatesCount) },
        { view: "browse", label: t("ui.stats.available"), value: String(stats.availablePackagesCount) },
        { view: "history", label: t("ui.stats.history"), value: String(stats.activityLogCount) },
        { view: "storage", label: t("ui.stats.storage"), value: formatSize(stats.totalSize) },
      ]
    : [];

  return (
    <ShellContext.Provider value={shell}>
      <div class="frame">
        <header
          class="titlebar"
          // Dragging the bare title bar (not a menu or a control) moves the
          // frameless window; the move starts only once the pointer moves,
          // so a double-click still reaches the page.
          onMouseDown={(e) => {
            dragFrom.current = transport.native && e.button === 0 && !(e.target as HTMLElement).closest("button");
          }}
          onMouseMove={(e) => {
            if (!dragFrom.current || (e.buttons & 1) === 0) return;
            dragFrom.current = false;
            transport.call("WindowStartDrag").catch(() => {});
          }}
          onMouseUp={() => (dragFrom.current = false)}
        >
          <img class="app-icon" src="icon.svg" alt="" width={18} height={18} />
          <span class="app-title">Zarnkit Desktop</span>
          <MenuBar
            menus={menus}
            open={openMenu}
            onOpen={setOpenMenu}
            onDoubleClick={() => transport.native && transport.call("WindowToggleMaximise").catch(() => {})}
          >
            {transport.native && (
              <div class="window-controls">
                <button title={t("ui.window.minimise")} onClick={() => transport.call("WindowMinimise").catch(() => {})}>
                  –
                </button>
                <button title={t("ui.window.maximise")} onClick={() => transport.call("WindowToggleMaximise").catch(() => {})}>
                  □
                </button>
                <button class="close" title={t("ui.window.close")} onClick={() => transport.call("WindowClose").catch(() => {})}>
                  ✕
                </button>
              </div>
            )}
          </MenuBar>
        </header>
        <nav class="tabs" role="tablist">
          {Views.map((v) => (
            <button
              key={v}
              role="tab"
              aria-selected={view === v}
              class={view === v ? "tab active" : "tab"}
              data-view={v}
              title={viewShortcut(v)}
              onClick={() => setView(v)}
            >
              {viewName(v)}
            </button>
          ))}
        </nav>
        {counters.length > 0 && (
          <div class="dashboard">
            {counters.map((c) => (
              <button key={c.label} class="counter" data-counter={c.view} onClick={() => setView(c.view)}>
                <span class="value">{c.value}</span>
                <span class="label">{c.label}</span>
                {c.extra && <span class="extra">{c.extra}</span>}
              </button>
            ))}
          </div>
        )}
        <main class="content" ref={content} data-current-view={view}>
          {engine.state === "error" ? (
            <div class="engine-error" role="alert">
              {t("ui.engine.error", { error: engine.error })}
            </div>
          ) : engine.state === "starting" ? (
            <p class="muted">{t("ui.engine.starting")}</p>
          ) : (
            <ViewBody
              view={view}
              indexReady={indexReady}
              hideDeprecated={hideDeprecated}
              onHideDeprecated={chooseHideDeprecated}
              pageSize={pageSize}
              focusSearch={focusSearch}
            />
          )}
        </main>
        <footer class="statusbar" role="status">
          <span class="engine-state">
            {engine.state === "ready" && !indexReady ? t("ui.engine.indexing") : ""}
          </span>
          <span class="message">{message}</span>
        </footer>
        {dialog === "about" && <AboutDialog onClose={() => setDialog(null)} />}
        {dialog === "proxy" && <ProxyDialog onClose={() => setDialog(null)} />}
        {dialog === "theme" && (
          <ThemeEditor
            base={theme}
            onSaved={(list, saved) => {
              setCustomThemes(list);
              chooseTheme(saved ?? (ShippedThemes[0] as Theme));
            }}
            onClose={() => setDialog(null)}
          />
        )}
      </div>
    </ShellContext.Provider>
  );
}

function ViewBody(props: {
  view: View;
  indexReady: boolean;
  hideDeprecated: boolean;
  onHideDeprecated(hide: boolean): void;
  pageSize: number;
  focusSearch: number;
}) {
  switch (props.view) {
    case "browse":
      return (
        <Browse
          indexReady={props.indexReady}
          hideDeprecated={props.hideDeprecated}
          onHideDeprecated={props.onHideDeprecated}
          pageSize={props.pageSize}
          focusSearch={props.focusSearch}
        />
      );
    case "buckets":
      return <Buckets indexReady={props.indexReady} />;
    case "installed":
      return <Installed pageSize={props.pageSize} />;
    case "updates":
      return <Updates />;
    default:
      return <NotAvailable methods={pendingViews[props.view] ?? []} />;
  }
}
