// The page's only way to the native side: a typed wrapper over the bridge that the shell
// injects before the page's scripts run. Tests swap the bridge with replaceBridge().

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

/** The launcher's own release, as the updater's check offers it. */
export interface UpdateRecord {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

/** One message of a launcher download, in the order the updater sends them. */
export type UpdaterProgress =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export interface Bridge {
  invoke(name: string): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void>;
  emit(event: string, payload: unknown): Promise<void>;
  window: {
    minimize(): Promise<void>;
    close(): Promise<void>;
    hide(): Promise<void>;
    show(): Promise<void>;
    setFocus(): Promise<void>;
  };
  opener: { openUrl(url: string): Promise<void> };
  updater: {
    check(options?: Record<string, unknown>): Promise<UpdateRecord | null>;
    downloadAndInstall(
      rid: number,
      onEvent: (message: UpdaterProgress) => void,
      options?: Record<string, unknown>,
    ): Promise<void>;
  };
}

declare global {
  interface Window {
    __bridge?: Bridge;
  }
}

let replacement: Bridge | undefined;

/** Replaces the injected bridge (tests); undefined goes back to the injected one. */
export function replaceBridge(bridge: Bridge | undefined): void {
  replacement = bridge;
}

function bridge(): Bridge {
  const found = replacement ?? window.__bridge;
  // Outside the launcher (a plain browser) there is no bridge; every call then fails
  // like a refused one, and the flows show that instead of breaking the page.
  if (!found) throw new Error("The launcher bridge is not available");
  return found;
}

// Each wrapper turns a synchronous throw into a rejection, so callers handle one kind of failure.
async function call<T>(use: (b: Bridge) => Promise<T>): Promise<T> {
  return use(bridge());
}

export const invoke = <T = unknown>(command: string): Promise<T> =>
  call((b) => b.invoke(command) as Promise<T>);

export const listen = <T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => void> =>
  call((b) => b.listen(event, handler as (event: ShellEvent) => void));

export const minimizeWindow = (): Promise<void> => call((b) => b.window.minimize());

export const closeWindow = (): Promise<void> => call((b) => b.window.close());

export const checkLauncherRelease = (): Promise<UpdateRecord | null> => call((b) => b.updater.check());

export const downloadAndInstallRelease = (
  update: UpdateRecord,
  onEvent: (message: UpdaterProgress) => void,
): Promise<void> => call((b) => b.updater.downloadAndInstall(update.rid, onEvent));
