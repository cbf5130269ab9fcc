import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import type { Menu } from "./shortcuts";

export interface MenuItem {
  label: string;
  shortcut?: string;
  checked?: boolean;
  disabled?: boolean;
  run?(): void;
  // A heading that groups the items after it.
  heading?: boolean;
}

// Draws a menu title with its access key underlined.
export function AccessLabel({ text, accessKey }: { text: string; accessKey: string }) {
  const at = text.toLowerCase().indexOf(accessKey);
  if (at < 0) {
    return (
      <>
        {text} (<u>{accessKey.toUpperCase()}</u>)
      </>
    );
  }
  return (
    <>
      {text.slice(0, at)}
      <u>{text[at]}</u>
      {text.slice(at + 1)}
    </>
  );
}

export function MenuBar(props: {
  menus: { id: Menu; label: string; accessKey: string; items: MenuItem[] }[];
  open: Menu | null;
  onOpen(m: Menu | null): void;
  onDoubleClick(): void;
  children?: ComponentChildren;
}) {
  const bar = useRef<HTMLElement>(null);
  useEffect(() => {
    if (!props.open) return;
    const close = (e: MouseEvent) => {
      if (!bar.current?.contains(e.target as Node)) props.onOpen(null);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [props.open]);
  // An opened menu takes the focus as it is drawn, so the keyboard can walk it.
  useLayoutEffect(() => {
    if (props.open) bar.current?.querySelector<HTMLButtonElement>(".menu-items button:not(:disabled)")?.focus();
  }, [props.open]);

  // Up and Down walk the open menu's items, Left and Right go to the
  // neighbouring menu.
  const onKeyDown = (e: KeyboardEvent) => {
    if (!props.open) return;
    const ids = props.menus.map((m) => m.id);
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      const at = ids.indexOf(props.open);
      const next = ids[(at + (e.key === "ArrowRight" ? 1 : ids.length - 1)) % ids.length];
      e.preventDefault();
      props.onOpen(next ?? null);
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const items = [...(bar.current?.querySelectorAll<HTMLButtonElement>(".menu-items button:not(:disabled)") ?? [])];
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const step = e.key === "ArrowDown" ? 1 : -1;
    e.preventDefault();
    items[(at + step + items.length) % items.length]?.focus();
  };
  return (
    <nav
      class="menubar"
      ref={bar}
      onDblClick={(e) => e.target === e.currentTarget && props.onDoubleClick()}
      onKeyDown={onKeyDown}
      role="menubar"
    >
      {props.menus.map((m) => (
        <div class="menu" key={m.id}>
          <button
            class={props.open === m.id ? "menu-title open" : "menu-title"}
            role="menuitem"
            aria-haspopup="true"
            aria-expanded={props.open === m.id}
            data-menu={m.id}
            onClick={() => props.onOpen(props.open === m.id ? null : m.id)}
            onMouseEnter={() => props.open && props.open !== m.id && props.onOpen(m.id)}
          >
            <AccessLabel text={m.label} accessKey={m.accessKey} />
          </button>
          {props.open === m.id && (
            <ul class="menu-items" role="menu">
              {m.items.map((it, i) =>
                it.heading ? (
                  <li key={i} class="menu-heading">
                    {it.label}
                  </li>
                ) : (
                  <li key={i}>
                    <button
                      role="menuitemcheckbox"
                      aria-checked={it.checked ?? false}
                      disabled={it.disabled}
                      onClick={() => {
                        props.onOpen(null);
                        it.run?.();
                      }}
                    >
                      <span class="mark">{it.checked ? "✓" : ""}</span>
                      <span class="label">{it.label}</span>
                      <span class="shortcut">{it.shortcut ?? ""}</span>
                    </button>
                  </li>
                ),
              )}
            </ul>
          )}
        </div>
      ))}
      <div class="menubar-fill" onDblClick={props.onDoubleClick} />
      {props.children}
    </nav>
  );
}
