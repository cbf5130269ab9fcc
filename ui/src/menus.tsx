import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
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
  return (
    <nav
      class="menubar"
      ref={bar}
      onDblClick={(e) => e.target === e.currentTarget && props.onDoubleClick()}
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
