import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useCall, useShell } from "../context";
import { addSearchTerm, loadSearchHistory } from "../prefs/lists";
import type { CatalogBucketInfo, CatalogPackagePage, PackageInfo, SearchResult } from "../records";
import { Loaded, Pager } from "./common";
import { PackageDetails } from "./details";

type Mode = { kind: "none" } | { kind: "search"; query: string } | { kind: "bucket"; name: string };

interface Props {
  indexReady: boolean;
  hideDeprecated: boolean;
  onHideDeprecated(hide: boolean): void;
  pageSize: number;
  // Bumped by Ctrl+F: focus the search box.
  focusSearch: number;
}

export function Browse({ indexReady, hideDeprecated, onHideDeprecated, pageSize, focusSearch }: Props) {
  const { t, store } = useShell();
  const [mode, setMode] = useState<Mode>({ kind: "none" });
  const [input, setInput] = useState("");
  const [history, setHistory] = useState(() => loadSearchHistory(store));
  const [selected, setSelected] = useState<PackageInfo | null>(null);
  const searchBox = useRef<HTMLInputElement>(null);

  useLayoutEffect(() => {
    if (focusSearch > 0) searchBox.current?.focus();
  }, [focusSearch]);

  const [buckets] = useCall<CatalogBucketInfo[]>("GetCatalogBuckets", [{ hideDeprecated }], [hideDeprecated], indexReady);

  if (!indexReady) return <p class="muted waiting">{t("ui.browse.waitIndex")}</p>;

  const search = (q: string) => {
    const query = q.trim();
    if (!query) return;
    setHistory(addSearchTerm(store, query));
    setInput(query);
    setSelected(null);
    setMode({ kind: "search", query });
  };

  return (
    <div class="browse">
      <aside class="bucket-list">
        <form
          class="search"
          role="search"
          onSubmit={(e) => {
            e.preventDefault();
            search(input);
          }}
        >
          <input
            ref={searchBox}
            type="search"
            name="q"
            aria-label={t("ui.browse.searchPlaceholder")}
            placeholder={t("ui.browse.searchPlaceholder")}
            value={input}
            onInput={(e) => setInput(e.currentTarget.value)}
          />
          <button type="submit">{t("ui.browse.search")}</button>
        </form>
        {history.length > 0 && (
          <div class="recent">
            <h3>{t("ui.browse.recent")}</h3>
            {history.map((term) => (
              <button class="chip" key={term} onClick={() => search(term)}>
                {term}
              </button>
            ))}
          </div>
        )}
        <label class="check">
          <input
            type="checkbox"
            checked={!hideDeprecated}
            onChange={(e) => onHideDeprecated(!e.currentTarget.checked)}
          />
          {t("ui.browse.showDeprecated")}
        </label>
        <Loaded state={buckets}>
          {(list) => (
            <ul class="buckets" aria-label={t("ui.view.buckets")}>
              {(list ?? []).map((b) => (
                <li key={b.name}>
                  <button
                    class={mode.kind === "bucket" && mode.name === b.name ? "bucket active" : "bucket"}
                    data-bucket={b.name}
                    title={b.description}
                    onClick={() => {
                      setSelected(null);
                      setMode({ kind: "bucket", name: b.name });
                    }}
                  >
                    <span class="name">{b.name}</span>
                    <span class="count">{b.packageCount}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </Loaded>
      </aside>
      <section class="package-area">
        {mode.kind === "none" && <p class="muted">{t("ui.browse.pickBucket")}</p>}
        {mode.kind === "search" && (
          <SearchResults query={mode.query} pageSize={pageSize} hideDeprecated={hideDeprecated} onPick={setSelected} />
        )}
        {mode.kind === "bucket" && (
          <BucketCatalog
            key={mode.name}
            bucket={mode.name}
            pageSize={pageSize}
            hideDeprecated={hideDeprecated}
            onPick={setSelected}
          />
        )}
      </section>
      {selected && <PackageDetails pkg={selected} onClose={() => setSelected(null)} />}
    </div>
  );
}

function PackageRows({ items, onPick }: { items: PackageInfo[]; onPick(p: PackageInfo): void }) {
  const { t } = useShell();
  if (items.length === 0) return <p class="muted">{t("ui.browse.noResults")}</p>;
  return (
    <ul class="packages">
      {items.map((p) => (
        <li key={`${p.bucket}/${p.name}`}>
          <button class="package" data-package={`${p.bucket}/${p.name}`} onClick={() => onPick(p)}>
            <span class="title">
              <span class="name">{p.name}</span> <span class="version">{p.version}</span>{" "}
              <span class="bucket-tag">{p.bucket}</span>
              {p.deprecated && <span class="tag warn">{t("ui.browse.deprecated")}</span>}
            </span>
            <span class="description">{p.description}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}

function SearchResults(props: { query: string; pageSize: number; hideDeprecated: boolean; onPick(p: PackageInfo): void }) {
  const { t } = useShell();
  const [page, setPage] = useState(1);
  const [result] = useCall<SearchResult>("Search", [props.query], [props.query]);
  useEffect(() => setPage(1), [props.query, props.pageSize]);
  return (
    <Loaded state={result}>
      {(r) => {
        const all = r.packages ?? [];
        const pages = Math.max(1, Math.ceil(all.length / props.pageSize));
        const p = Math.min(page, pages);
        return (
          <>
            <h2 class="list-title">
              {t("ui.browse.allBuckets")}: <span class="query">{props.query}</span>{" "}
              <span class="muted">{t("ui.browse.results", { count: r.total })}</span>
            </h2>
            <PackageRows items={all.slice((p - 1) * props.pageSize, p * props.pageSize)} onPick={props.onPick} />
            <Pager page={p} pages={pages} onPage={setPage} />
          </>
        );
      }}
    </Loaded>
  );
}

function BucketCatalog(props: { bucket: string; pageSize: number; hideDeprecated: boolean; onPick(p: PackageInfo): void }) {
  const { t } = useShell();
  const [page, setPage] = useState(1);
  const [filter, setFilter] = useState("");
  const [query, setQuery] = useState("");
  useEffect(() => setPage(1), [query, props.pageSize, props.hideDeprecated]);
  // Typing pauses before the catalog is asked again.
  useEffect(() => {
    const id = setTimeout(() => setQuery(filter.trim()), 200);
    return () => clearTimeout(id);
  }, [filter]);
  const q = { bucket: props.bucket, query, page, pageSize: props.pageSize, hideDeprecated: props.hideDeprecated };
  const [result] = useCall<CatalogPackagePage>("ListCatalogPackages", [q], [JSON.stringify(q)]);
  return (
    <>
      <div class="list-head">
        <h2 class="list-title">{props.bucket}</h2>
        <input
          type="search"
          aria-label={t("ui.browse.filterPlaceholder")}
          placeholder={t("ui.browse.filterPlaceholder")}
          value={filter}
          onInput={(e) => setFilter(e.currentTarget.value)}
        />
      </div>
      <Loaded state={result}>
        {(r) => (
          <>
            <p class="muted">{t("ui.browse.results", { count: r.total })}</p>
            <PackageRows items={r.items ?? []} onPick={props.onPick} />
            <Pager page={r.page} pages={Math.max(1, Math.ceil(r.total / r.pageSize))} onPage={setPage} />
          </>
        )}
      </Loaded>
    </>
  );
}

