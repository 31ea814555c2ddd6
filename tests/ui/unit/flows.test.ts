// The screen's flows against a scripted bridge: what each outcome of the commands and the
// updater leaves on the screen, and what reaches the console on the way.
import { effect } from "@preact/signals";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import {
  checkGameUpdates,
  handleProgress,
  launchGame,
  startUp,
  updateDialogText,
} from "../../../ui/src/flows";
import { replaceBridge } from "../../../ui/src/shell";
import * as state from "../../../ui/src/state";
import { FakeBridge, release, type FakeOptions, type Outcome } from "./fake_bridge";

const UP_TO_DATE = "Game is up to date (v1.4.0)";
const NEEDS_THREE = "3 files need updating to v1.4.0";
const NOT_FOUND = "Game files not found. Please download updates first.";
const NO_SERVER =
  "Failed to fetch manifest: error sending request for url (https://127.0.0.1:1/manifest.json): connection refused";

type Line = [level: "log" | "error", ...args: unknown[]];
let lines: Line[];
let statuses: string[];
let updateBar: number[];
let stripes: boolean[];
let stopWatching: () => void;

beforeEach(() => {
  state.resetScreenState();
  lines = [];
  vi.spyOn(console, "log").mockImplementation((...args) => void lines.push(["log", ...args]));
  vi.spyOn(console, "error").mockImplementation((...args) => void lines.push(["error", ...args]));
  statuses = [];
  updateBar = [];
  stripes = [];
  const a = effect(() => void statuses.push(state.statusMessage.value));
  const b = effect(() => void updateBar.push(state.updateProgress.value));
  const c = effect(() => void stripes.push(state.updateIndeterminate.value));
  stopWatching = () => (a(), b(), c());
});

afterEach(() => {
  stopWatching();
  replaceBridge(undefined);
  vi.restoreAllMocks();
});

function screen() {
  return {
    status: state.statusMessage.value,
    error: state.errorMessage.value,
    update: state.updateProgress.value,
    total: state.totalProgress.value,
    playDisabled: state.playButtonDisabled.value,
    playText: state.playButtonText.value,
    checking: state.isChecking.value,
  };
}

function useFake(options: FakeOptions): FakeBridge {
  const bridge = new FakeBridge(options);
  replaceBridge(bridge);
  return bridge;
}

/** A download that reports these entries while it runs, then answers. */
function downloading(files: string[], end: Outcome = { ok: null }, total = files.length): Outcome {
  return {
    run: async (bridge) => {
      files.forEach((file, i) => {
        const current = i + 1;
        bridge.deliver("update-progress", {
          current,
          total,
          file,
          percent: Math.fround(Math.fround(current / total) * 100),
        });
      });
      return end;
    },
  };
}

const full = { update: 100, total: 100 };

describe("start-up", () => {
  test.each<{
    name: string;
    options: FakeOptions;
    screen: object;
    statuses: string[];
    calls: string[];
  }>([
    {
      name: "game up to date",
      options: { commands: { check_for_updates: { ok: UP_TO_DATE } } },
      screen: {
        status: "Game is up to date!",
        error: "",
        ...full,
        playDisabled: false,
      },
      statuses: ["Checking for updates...", "Game is up to date!"],
      calls: ["listen update-progress", "updater.check", "check_for_updates"],
    },
    {
      name: "files to update, download succeeds",
      options: {
        commands: {
          check_for_updates: { ok: NEEDS_THREE },
          download_updates: downloading(["index.html", "data/a.png", "main.js"]),
        },
      },
      screen: {
        status: "Game is up to date!",
        error: "",
        ...full,
        playDisabled: false,
      },
      statuses: [
        "Checking for updates...",
        "Updates available!",
        "Downloading updates...",
        "Downloading: index.html (1/3)",
        "Downloading: data/a.png (2/3)",
        "Downloading: main.js (3/3)",
        "Game is up to date!",
      ],
      calls: ["listen update-progress", "updater.check", "check_for_updates", "download_updates"],
    },
    {
      name: "check fails: PLAY is enabled although nothing is known",
      options: { commands: { check_for_updates: { fail: NO_SERVER } } },
      screen: {
        status: "Update check failed",
        error: `Error: ${NO_SERVER}`,
        update: 0,
        total: 0,
        playDisabled: false,
      },
      statuses: ["Checking for updates...", "Update check failed"],
      calls: ["listen update-progress", "updater.check", "check_for_updates"],
    },
    {
      name: "download fails part-way: PLAY stays disabled, bars keep their last value",
      options: {
        commands: {
          check_for_updates: { ok: NEEDS_THREE },
          download_updates: downloading(
            ["index.html"],
            { fail: "Failed to download data/a.png: error sending request" },
            3,
          ),
        },
      },
      screen: {
        status: "Download failed",
        error: "Error: Failed to download data/a.png: error sending request",
        update: 33.333335876464844,
        total: 33.333335876464844,
        playDisabled: true,
      },
      statuses: [
        "Checking for updates...",
        "Updates available!",
        "Downloading updates...",
        "Downloading: index.html (1/3)",
        "Download failed",
      ],
      calls: ["listen update-progress", "updater.check", "check_for_updates", "download_updates"],
    },
    {
      name: "subscription refused: nothing else runs",
      options: {
        listenFails: "event.listen not allowed",
        commands: { check_for_updates: { ok: UP_TO_DATE } },
      },
      screen: {
        status: "Initialization failed",
        error: "Error: event.listen not allowed",
        update: 0,
        total: 0,
        playDisabled: false,
      },
      statuses: ["Checking for updates...", "Initialization failed"],
      calls: ["listen update-progress"],
    },
    {
      name: "a result that differs only in letter case is no update",
      options: {
        commands: {
          check_for_updates: { ok: "3 Files Need Updating to v1.4.0" },
        },
      },
      screen: {
        status: "Game is up to date!",
        error: "",
        ...full,
        playDisabled: false,
      },
      statuses: ["Checking for updates...", "Game is up to date!"],
      calls: ["listen update-progress", "updater.check", "check_for_updates"],
    },
    {
      name: "the phrase anywhere in the result starts a download",
      options: {
        commands: {
          check_for_updates: { ok: "oddly, files need updating" },
          download_updates: { ok: null },
        },
      },
      screen: {
        status: "Game is up to date!",
        error: "",
        ...full,
        playDisabled: false,
      },
      statuses: [
        "Checking for updates...",
        "Updates available!",
        "Downloading updates...",
        "Game is up to date!",
      ],
      calls: ["listen update-progress", "updater.check", "check_for_updates", "download_updates"],
    },
  ])("$name", async ({ options, screen: expected, statuses: expectedStatuses, calls }) => {
    const bridge = useFake(options);
    await startUp();
    expect(screen()).toEqual({
      playText: "PLAY",
      checking: false,
      ...expected,
    });
    expect(statuses).toEqual(expectedStatuses);
    expect(bridge.calls).toEqual(calls);
  });

  test("console lines of a start-up that finds the game up to date", async () => {
    useFake({ commands: { check_for_updates: { ok: UP_TO_DATE } } });
    await startUp();
    expect(lines).toEqual([
      ["log", "App mounted, starting initialization..."],
      ["log", "Event listener registered for update-progress"],
      ["log", "Checking for launcher updates..."],
      ["log", "No launcher update available"],
      ["log", "Launcher update check complete"],
      ["log", "Checking for game updates..."],
      ["log", "Invoking check_for_updates command..."],
      ["log", "Check result:", UP_TO_DATE],
      ["log", "Game is up to date - updating UI"],
      [
        "log",
        "UI updated:",
        {
          statusMessage: "Game is up to date!",
          updateProgress: 100,
          totalProgress: 100,
          playButtonDisabled: false,
        },
      ],
      ["log", "Game update check complete"],
    ]);
  });

  test("console lines of a download that fails, and of a refused subscription", async () => {
    useFake({
      commands: {
        check_for_updates: { ok: NEEDS_THREE },
        download_updates: downloading(["a"], { fail: "boom" }),
      },
    });
    await startUp();
    expect(lines.slice(6)).toEqual([
      ["log", "Invoking check_for_updates command..."],
      ["log", "Check result:", NEEDS_THREE],
      ["log", "Updates needed, starting download..."],
      ["log", "Starting download..."],
      ["log", "Progress event received:", { current: 1, total: 1, file: "a", percent: 100 }],
      ["error", "Download failed:", "boom"],
      ["log", "Game update check complete"],
    ]);

    lines.length = 0;
    useFake({ listenFails: "refused" });
    await startUp();
    expect(lines).toEqual([
      ["log", "App mounted, starting initialization..."],
      ["error", "Initialization error:", "refused"],
    ]);
  });
});

describe("launcher update", () => {
  const gameUpToDate = { check_for_updates: { ok: UP_TO_DATE } };

  test.each([
    { notes: "Faster downloads.", shown: "Faster downloads." },
    { notes: "", shown: "New version available with improvements." },
    { notes: null, shown: "New version available with improvements." },
  ])("dialog text with notes $notes", ({ notes, shown }) => {
    expect(updateDialogText("1.1.0", notes)).toBe(
      `Launcher update available: v1.1.0\n\n${shown}\n\nWould you like to download and install it now?\n\nThe launcher will restart after installation.`,
    );
  });

  test("declined: nothing shown, nothing logged, straight on to the game check", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const bridge = useFake({ release: release(""), commands: gameUpToDate });
    await startUp();
    expect(confirm).toHaveBeenCalledWith(updateDialogText("1.1.0", ""));
    expect(bridge.calls).toEqual(["listen update-progress", "updater.check", "check_for_updates"]);
    expect(lines.slice(2, 5)).toEqual([
      ["log", "Checking for launcher updates..."],
      ["log", "Launcher update check complete"],
      ["log", "Checking for game updates..."],
    ]);
    expect(statuses).toEqual(["Checking for updates...", "Game is up to date!"]);
  });

  test.each([
    {
      name: "known size: the Update bar follows the running sum of the pieces",
      messages: [
        { event: "Started", data: { contentLength: 1000 } },
        { event: "Progress", data: { chunkLength: 250 } },
        { event: "Progress", data: { chunkLength: 250 } },
        { event: "Progress", data: { chunkLength: 500 } },
        { event: "Finished" },
      ],
      statuses: ["Downloading launcher update...", "Downloading update (1000 bytes)", "Installing update..."],
      bar: [0, 25, 50, 100],
      stripes: [false],
    },
    {
      name: "unknown size: the word null in the status and a stripe on the bar until the download ends",
      messages: [
        { event: "Started", data: { contentLength: null } },
        { event: "Progress", data: { chunkLength: 4096 } },
        { event: "Finished" },
      ],
      statuses: ["Downloading launcher update...", "Downloading update (null bytes)", "Installing update..."],
      bar: [0],
      stripes: [false, true, false],
    },
    {
      name: "a size that the pieces exceed never fills past the track",
      messages: [
        { event: "Started", data: { contentLength: 100 } },
        { event: "Progress", data: { chunkLength: 80 } },
        { event: "Progress", data: { chunkLength: 80 } },
      ],
      statuses: ["Downloading launcher update...", "Downloading update (100 bytes)"],
      bar: [0, 80, 100],
      stripes: [false],
    },
  ] as const)("accepted, $name", async ({ messages, statuses: expected, bar, stripes: stripesSeen }) => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    let endCheck!: (outcome: Outcome) => void;
    // The install fails after the download so that start-up goes on; what the screen showed stays
    // until the game check writes over it.
    const bridge = useFake({
      release: release("Faster downloads."),
      download: {
        messages: [...messages],
        fail: "Invalid encoding in minisign data",
      },
      commands: {
        check_for_updates: { run: () => new Promise<Outcome>((resolve) => (endCheck = resolve)) },
      },
    });
    const started = startUp();
    await vi.waitFor(() => expect(bridge.calls).toContain("check_for_updates"));
    expect(statuses.slice(1, -1)).toEqual(expected);
    expect(updateBar).toEqual(bar);
    expect(stripes).toEqual(stripesSeen);
    expect(bridge.calls).toEqual([
      "listen update-progress",
      "updater.check",
      "updater.downloadAndInstall 7",
      "check_for_updates",
    ]);
    expect(lines).toContainEqual([
      "log",
      "Launcher update check skipped or failed:",
      "Invalid encoding in minisign data",
    ]);
    expect(state.playButtonDisabled.value).toBe(true);
    // A check left running would hold the page's one game check for the tests that follow.
    endCheck({ ok: UP_TO_DATE });
    await started;
  });

  test.each([
    { name: "fails", end: "Failed to download update: connection reset" },
    { name: "returns", end: undefined },
  ])("an unknown-size download that $name stops its stripe before the game check", async ({ end }) => {
    vi.spyOn(window, "confirm").mockReturnValue(true);
    let stripeWhenChecking: boolean | undefined;
    useFake({
      release: release(""),
      download: {
        messages: [
          { event: "Started", data: { contentLength: null } },
          { event: "Progress", data: { chunkLength: 4096 } },
        ],
        fail: end,
      },
      commands: {
        check_for_updates: {
          run: async () => {
            stripeWhenChecking = state.updateIndeterminate.value;
            return { fail: NO_SERVER };
          },
        },
      },
    });
    await startUp();
    expect(stripeWhenChecking).toBe(false);
    expect(stripes).toEqual([false, true, false]);
    expect(screen()).toMatchObject({
      status: "Update check failed",
      error: `Error: ${NO_SERVER}`,
      update: 0,
      playDisabled: false,
    });
  });

  test.each([
    {
      thrown: "error sending request for url (https://127.0.0.1:18443/updater/linux/1.0.0)",
      logged: "error sending request for url (https://127.0.0.1:18443/updater/linux/1.0.0)",
    },
    { thrown: new Error("bridge gone"), logged: "bridge gone" },
  ])("a failing check is only logged: $logged", async ({ thrown, logged }) => {
    const bridge = useFake({ commands: gameUpToDate });
    bridge.updater.check = async () => {
      throw thrown;
    };
    await startUp();
    expect(lines).toContainEqual(["log", "Launcher update check skipped or failed:", logged]);
    expect(screen()).toMatchObject({
      status: "Game is up to date!",
      error: "",
      playDisabled: false,
    });
  });
});

describe("progress handler", () => {
  test("moves both bars and names the file", () => {
    handleProgress({
      event: "update-progress",
      payload: { file: "data/a.png", current: 3, total: 10, percent: 30 },
    });
    expect(screen()).toMatchObject({
      status: "Downloading: data/a.png (3/10)",
      update: 30,
      total: 30,
    });
    expect(lines).toEqual([
      ["log", "Progress event received:", { file: "data/a.png", current: 3, total: 10, percent: 30 }],
    ]);
  });

  test("does not clear the error line", () => {
    state.errorMessage.value = "Error: earlier";
    handleProgress({
      event: "update-progress",
      payload: { file: "a", current: 1, total: 1, percent: 100 },
    });
    expect(state.errorMessage.value).toBe("Error: earlier");
  });
});

describe("refresh", () => {
  test("is disabled through the check and the download it starts, and empties the error line", async () => {
    let finishDownload!: () => void;
    const bridge = useFake({
      commands: {
        check_for_updates: { ok: NEEDS_THREE },
        download_updates: {
          run: () => new Promise((resolve) => (finishDownload = () => resolve({ ok: null }))),
        },
      },
    });
    state.errorMessage.value = "Failed to launch: " + NOT_FOUND;
    const check = checkGameUpdates();
    expect(state.isChecking.value).toBe(true);
    expect(state.errorMessage.value).toBe("");
    await vi.waitFor(() => expect(bridge.calls).toContain("download_updates"));
    expect(state.isChecking.value).toBe(true);
    finishDownload();
    await check;
    expect(state.isChecking.value).toBe(false);
  });

  test.each([
    {
      name: "pressed during start-up's launcher check: start-up joins the refresh's check and download",
      press: "during the launcher check",
    },
    { name: "pressed twice while a download runs", press: "twice during the download" },
  ] as const)("$name: one check, one download", async ({ press }) => {
    let answerLauncherCheck!: (release: null) => void;
    let finishDownload: (() => void) | undefined;
    const bridge = useFake({
      commands: {
        check_for_updates: { ok: NEEDS_THREE },
        // The first download waits for the test; any later one ends at once.
        download_updates: {
          run: () =>
            finishDownload
              ? Promise.resolve({ ok: null })
              : new Promise((resolve) => (finishDownload = () => resolve({ ok: null }))),
        },
      },
    });
    bridge.updater.check = () => {
      bridge.calls.push("updater.check");
      return new Promise((resolve) => (answerLauncherCheck = resolve));
    };
    let startUpDone = false;
    const started = startUp().then(() => void (startUpDone = true));
    await vi.waitFor(() => expect(bridge.calls).toContain("updater.check"));

    const refreshes: Promise<void>[] = [];
    if (press === "during the launcher check") {
      refreshes.push(checkGameUpdates());
      await vi.waitFor(() => expect(bridge.calls).toContain("download_updates"));
      // Start-up reaches its own game check while the refresh's download still runs.
      answerLauncherCheck(null);
      await vi.waitFor(() => expect(lines).toContainEqual(["log", "Checking for game updates..."]));
    } else {
      answerLauncherCheck(null);
      await vi.waitFor(() => expect(bridge.calls).toContain("download_updates"));
      refreshes.push(checkGameUpdates(), checkGameUpdates());
    }
    await Promise.resolve();
    expect(startUpDone).toBe(false);
    expect(state.isChecking.value).toBe(true);

    finishDownload!();
    await Promise.all([started, ...refreshes]);
    expect(startUpDone).toBe(true);
    expect(bridge.calls).toEqual([
      "listen update-progress",
      "updater.check",
      "check_for_updates",
      "download_updates",
    ]);
    expect(screen()).toMatchObject({
      status: "Game is up to date!",
      ...full,
      playDisabled: false,
      checking: false,
    });

    // Once it has ended, the next press checks again.
    await checkGameUpdates();
    expect(bridge.calls.filter((c) => c === "check_for_updates")).toHaveLength(2);
  });

  test("after a failed start-up download, a refresh checks again and can finish the job", async () => {
    const outcomes: Outcome[] = [{ fail: "Failed to read bytes: body error" }, { ok: null }];
    const bridge = useFake({
      commands: {
        check_for_updates: { ok: NEEDS_THREE },
        download_updates: { run: async () => outcomes.shift()! },
      },
    });
    await startUp();
    expect(screen()).toMatchObject({
      status: "Download failed",
      playDisabled: true,
    });
    await checkGameUpdates();
    expect(screen()).toMatchObject({
      status: "Game is up to date!",
      error: "",
      ...full,
      playDisabled: false,
    });
    expect(bridge.calls.filter((c) => c === "check_for_updates")).toHaveLength(2);
  });
});

describe("PLAY", () => {
  test.each([
    { name: "launch succeeds", outcome: { ok: null }, error: "", logged: [] },
    {
      name: "game files missing",
      outcome: { fail: NOT_FOUND },
      error: `Failed to launch: ${NOT_FOUND}`,
      logged: [["error", "Failed to launch game:", NOT_FOUND]],
    },
  ])("$name", async ({ outcome, error, logged }) => {
    state.playButtonDisabled.value = false;
    let during: unknown;
    useFake({
      commands: {
        launch_game: {
          run: async () => {
            during = {
              disabled: state.playButtonDisabled.value,
              text: state.playButtonText.value,
            };
            return outcome;
          },
        },
      },
    });
    await launchGame();
    expect(during).toEqual({ disabled: true, text: "LAUNCHING..." });
    expect(screen()).toMatchObject({
      playDisabled: false,
      playText: "PLAY",
      error,
    });
    expect(lines).toEqual(logged);
  });

  test("a successful launch keeps an earlier error line", async () => {
    state.errorMessage.value = "Error: earlier";
    useFake({ commands: { launch_game: { ok: null } } });
    await launchGame();
    expect(state.errorMessage.value).toBe("Error: earlier");
  });
});
