// The interface's install queue: at most four installs run at once (the
// program's own limit); further requests wait. A request the program
// refuses because it is full or already installing that package goes back
// to the front and is tried again when a running install ends.
export const MaxConcurrentInstalls = 4;

export interface InstallRequest {
  ref: string;
  force?: boolean;
  architecture?: string;
}

// The program's task key: the package name of the reference (after the
// last "/" or "\" of the part before the last "@"), in lower case.
export function installTaskKey(ref: string): string {
  const trimmed = ref.trim();
  const at = trimmed.lastIndexOf("@");
  const base = at >= 0 ? trimmed.slice(0, at) : trimmed;
  const name = base.slice(Math.max(base.lastIndexOf("/"), base.lastIndexOf("\\")) + 1);
  return (name || trimmed).toLowerCase();
}

const refusals = ["too many installs in progress", "already being installed"];

export function isRefusal(err: unknown): boolean {
  const text = err instanceof Error ? err.message : String(err);
  return refusals.some((r) => text.includes(r));
}

export class InstallQueue {
  private waiting: InstallRequest[] = [];
  private running = new Set<string>();

  // `start` asks the program to install and settles once it admitted (or
  // refused) the request; the end of an install arrives later as an event,
  // passed to `finished`.
  constructor(
    private readonly start: (req: InstallRequest) => Promise<unknown>,
    private readonly failed: (req: InstallRequest, err: unknown) => void,
  ) {}

  request(req: InstallRequest): void {
    this.waiting.push(req);
    this.pump();
  }

  // An install ended (completed, failed or cancelled): `name` is the
  // reference its event carries.
  finished(name: string): void {
    if (this.running.delete(installTaskKey(name))) this.pump();
  }

  get runningCount(): number {
    return this.running.size;
  }

  get waitingRefs(): string[] {
    return this.waiting.map((r) => r.ref);
  }

  private pump(): void {
    while (this.running.size < MaxConcurrentInstalls) {
      // A package already installing waits for its own install to end.
      const at = this.waiting.findIndex((r) => !this.running.has(installTaskKey(r.ref)));
      if (at < 0) return;
      const [req] = this.waiting.splice(at, 1) as [InstallRequest];
      const key = installTaskKey(req.ref);
      this.running.add(key);
      this.start(req).catch((err) => {
        this.running.delete(key);
        if (isRefusal(err)) {
          this.waiting.unshift(req);
        } else {
          this.failed(req, err);
          this.pump();
        }
      });
    }
  }
}
