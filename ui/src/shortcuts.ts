// The keyboard map of the window: what a key press asks for, apart from
// how the frame carries it out.
export const Views = ["buckets", "browse", "recipes", "installed", "updates", "storage", "history"] as const;
export type View = (typeof Views)[number];

export const MenuKeys = { f: "file", v: "view", p: "packages", s: "tools", h: "help" } as const;
export type Menu = (typeof MenuKeys)[keyof typeof MenuKeys];

export type Action =
  | { kind: "view"; view: View }
  | { kind: "search" }
  | { kind: "zoom"; step: "in" | "out" | "reset" }
  | { kind: "quit" }
  | { kind: "checkUpdates" }
  | { kind: "updateBuckets" }
  | { kind: "guide" }
  | { kind: "menu"; menu: Menu };

export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export function shortcutFor(e: KeyPress): Action | undefined {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (e.key === "F1" && !e.ctrlKey && !e.altKey) return { kind: "guide" };
  if (e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey) {
    // Alt+letter gives other characters on some layouts; the key's
    // position still names the letter.
    const letter = e.code?.startsWith("Key") ? e.code.slice(3).toLowerCase() : key;
    const menu = MenuKeys[letter as keyof typeof MenuKeys];
    return menu ? { kind: "menu", menu } : undefined;
  }
  if (!e.ctrlKey || e.altKey || e.metaKey) return undefined;
  if (e.shiftKey) {
    if (key === "u") return { kind: "updateBuckets" };
    return key === "+" ? { kind: "zoom", step: "in" } : undefined;
  }
  const digit = e.code?.startsWith("Digit") ? Number(e.code.slice(5)) : Number(key);
  if (Number.isInteger(digit) && digit >= 1 && digit <= Views.length) {
    return { kind: "view", view: Views[digit - 1] as View };
  }
  switch (key) {
    case "f":
      return { kind: "search" };
    case "=":
    case "+":
      return { kind: "zoom", step: "in" };
    case "-":
      return { kind: "zoom", step: "out" };
    case "0":
      return { kind: "zoom", step: "reset" };
    case "q":
      return { kind: "quit" };
    case "u":
      return { kind: "checkUpdates" };
    default:
      return undefined;
  }
}
