// A stand-in for the shell's bridge: scripted command outcomes, an updater with a scripted
// release and download, and a record of every call.
import type { Bridge, ShellEvent, UpdateRecord, UpdaterProgress } from "../../../ui/src/shell";

/** How a command answers: a value, a rejection text, or a function that runs while it is pending. */
export type Outcome = { ok: unknown } | { fail: string } | { run: (bridge: FakeBridge) => Promise<Outcome> };

export interface FakeOptions {
  commands?: Record<string, Outcome>;
  listenFails?: string;
  release?: UpdateRecord | null | { fail: string };
  download?: { messages: UpdaterProgress[]; fail?: string };
}

export class FakeBridge implements Bridge {
  readonly calls: string[] = [];
  private readonly handlers = new Map<string, ((event: ShellEvent) => void)[]>();

  constructor(private readonly options: FakeOptions = {}) {}

  /** Delivers an event to the page the way the shell does. */
  deliver(event: string, payload: unknown): void {
    for (const handler of this.handlers.get(event) ?? []) handler({ event, payload });
  }

  async invoke(name: string): Promise<unknown> {
    this.calls.push(name);
    let outcome = this.options.commands?.[name];
    if (!outcome) throw `Command ${name} not found`;
    while ("run" in outcome) outcome = await outcome.run(this);
    if ("fail" in outcome) throw outcome.fail;
    return outcome.ok;
  }

  async listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void> {
    this.calls.push(`listen ${event}`);
    if (this.options.listenFails) throw this.options.listenFails;
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
    return () => {};
  }

  async emit(): Promise<void> {}

  window = {
    minimize: async () => void this.calls.push("window.minimize"),
    close: async () => void this.calls.push("window.close"),
    hide: async () => void this.calls.push("window.hide"),
    show: async () => void this.calls.push("window.show"),
    setFocus: async () => void this.calls.push("window.setFocus"),
  };

  opener = {
    openUrl: async (url: string) => void this.calls.push(`openUrl ${url}`),
  };

  updater = {
    check: async (): Promise<UpdateRecord | null> => {
      this.calls.push("updater.check");
      const release = this.options.release ?? null;
      if (release && "fail" in release) throw release.fail;
      return release;
    },
    downloadAndInstall: async (rid: number, onEvent: (message: UpdaterProgress) => void): Promise<void> => {
      this.calls.push(`updater.downloadAndInstall ${rid}`);
      for (const message of this.options.download?.messages ?? []) {
        // Messages reach the page one by one, with the page's own work in between.
        await Promise.resolve();
        onEvent(message);
      }
      if (this.options.download?.fail) throw this.options.download.fail;
    },
  };
}

export const release = (body: string | null, version = "1.1.0"): UpdateRecord => ({
  rid: 7,
  currentVersion: "1.0.0",
  version,
  date: null,
  body,
});
