// What the screen does: start-up, download progress, the launcher's own update, the game
// check and download, and PLAY. Every value the player sees is written here.
import { batch } from "@preact/signals";
import {
  checkLauncherRelease,
  downloadAndInstallRelease,
  invoke,
  listen,
  type ShellEvent,
  type UpdaterProgress,
} from "./shell";
import {
  errorMessage,
  isChecking,
  playButtonDisabled,
  playButtonText,
  statusMessage,
  totalProgress,
  updateIndeterminate,
  updateProgress,
} from "./state";

/** Payload of `update-progress`, one per manifest entry handled by the download. */
export interface DownloadProgress {
  current: number;
  total: number;
  file: string;
  percent: number;
}

const NEEDS_UPDATE = "files need updating";
const NO_NOTES = "New version available with improvements.";
/** PLAY's label while the game starts, its longest. */
export const LAUNCHING = "LAUNCHING...";

/** A rejection from the bridge is a text; anything else thrown is shown by its message. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

function setUpdateBar(percent: number): void {
  updateIndeterminate.value = false;
  updateProgress.value = percent;
}

function showBarsFull(): void {
  setUpdateBar(100);
  totalProgress.value = 100;
}

export function handleProgress(event: ShellEvent<DownloadProgress>): void {
  const payload = event.payload;
  console.log("Progress event received:", payload);
  batch(() => {
    setUpdateBar(payload.percent);
    totalProgress.value = payload.percent;
    statusMessage.value = `Downloading: ${payload.file} (${payload.current}/${payload.total})`;
  });
}

export function updateDialogText(version: string, notes: string | null | undefined): string {
  return [
    `Launcher update available: v${version}`,
    notes ? notes : NO_NOTES,
    "Would you like to download and install it now?",
    "The launcher will restart after installation.",
  ].join("\n\n");
}

/**
 * Follows a launcher download on the Update bar. The updater gives the size once and then only
 * the size of each piece, so the bar shows the running sum over the size; without a size it can
 * only show that something is moving.
 */
function launcherDownloadTracker(): (message: UpdaterProgress) => void {
  let contentLength: number | null = null;
  let received = 0;
  return (message) => {
    switch (message.event) {
      case "Started": {
        const length = message.data?.contentLength ?? null;
        statusMessage.value = `Downloading update (${length} bytes)`;
        contentLength = typeof length === "number" && length > 0 ? length : null;
        received = 0;
        if (contentLength === null) updateIndeterminate.value = true;
        break;
      }
      case "Progress":
        received += message.data?.chunkLength ?? 0;
        if (contentLength !== null) setUpdateBar(Math.min(100, (received / contentLength) * 100));
        else updateIndeterminate.value = true;
        break;
      case "Finished":
        statusMessage.value = "Installing update...";
        break;
    }
  };
}

export async function checkLauncherUpdate(): Promise<void> {
  try {
    const update = await checkLauncherRelease();
    if (!update) {
      console.log("No launcher update available");
      return;
    }
    if (!window.confirm(updateDialogText(update.version, update.body))) return;
    statusMessage.value = "Downloading launcher update...";
    await downloadAndInstallRelease(update, launcherDownloadTracker());
  } catch (error) {
    const message = error instanceof Error ? error.message : undefined;
    console.log("Launcher update check skipped or failed:", message || error);
  } finally {
    // The stripe says the launcher download is running. However that ended, nothing will stop it
    // later: the game check that follows may fail without ever touching the Update bar.
    updateIndeterminate.value = false;
  }
}

export async function downloadGameUpdates(): Promise<void> {
  console.log("Starting download...");
  statusMessage.value = "Downloading updates...";
  try {
    await invoke("download_updates");
    console.log("Download complete");
    batch(() => {
      statusMessage.value = "Game is up to date!";
      showBarsFull();
      playButtonDisabled.value = false;
    });
  } catch (error) {
    console.error("Download failed:", error);
    batch(() => {
      statusMessage.value = "Download failed";
      errorMessage.value = `Error: ${errorText(error)}`;
    });
  }
}

/**
 * The game check (and the download it starts) that is running, if any. Start-up and the refresh
 * button both go through it: the refresh button is enabled during the launcher's own update check,
 * and two downloads into one game cache would fight over its files, so a second request joins the
 * running check instead of starting another.
 */
let runningGameCheck: Promise<void> | null = null;

export function checkGameUpdates(): Promise<void> {
  if (runningGameCheck) {
    console.log("Game update check already running; waiting for it");
    return runningGameCheck;
  }
  const run = runGameCheck().finally(() => {
    runningGameCheck = null;
  });
  runningGameCheck = run;
  return run;
}

async function runGameCheck(): Promise<void> {
  isChecking.value = true;
  try {
    console.log("Invoking check_for_updates command...");
    batch(() => {
      statusMessage.value = "Checking for updates...";
      errorMessage.value = "";
    });
    let result: unknown;
    try {
      result = await invoke("check_for_updates");
    } catch (error) {
      console.error("Update check failed:", error);
      batch(() => {
        statusMessage.value = "Update check failed";
        errorMessage.value = `Error: ${errorText(error)}`;
        playButtonDisabled.value = false;
      });
      return;
    }
    console.log("Check result:", result);
    if (typeof result === "string" && result.includes(NEEDS_UPDATE)) {
      statusMessage.value = "Updates available!";
      console.log("Updates needed, starting download...");
      await downloadGameUpdates();
    } else {
      console.log("Game is up to date - updating UI");
      batch(() => {
        statusMessage.value = "Game is up to date!";
        showBarsFull();
        playButtonDisabled.value = false;
      });
      console.log("UI updated:", {
        statusMessage: statusMessage.value,
        updateProgress: updateProgress.value,
        totalProgress: totalProgress.value,
        playButtonDisabled: playButtonDisabled.value,
      });
    }
  } finally {
    isChecking.value = false;
  }
}

export async function launchGame(): Promise<void> {
  batch(() => {
    playButtonDisabled.value = true;
    playButtonText.value = LAUNCHING;
  });
  try {
    await invoke("launch_game");
    batch(() => {
      playButtonDisabled.value = false;
      playButtonText.value = "PLAY";
    });
  } catch (error) {
    console.error("Failed to launch game:", error);
    batch(() => {
      errorMessage.value = `Failed to launch: ${errorText(error)}`;
      playButtonDisabled.value = false;
      playButtonText.value = "PLAY";
    });
  }
}

export async function startUp(): Promise<void> {
  console.log("App mounted, starting initialization...");
  try {
    await listen<DownloadProgress>("update-progress", handleProgress);
    console.log("Event listener registered for update-progress");
    console.log("Checking for launcher updates...");
    await checkLauncherUpdate();
    console.log("Launcher update check complete");
    console.log("Checking for game updates...");
    await checkGameUpdates();
    console.log("Game update check complete");
  } catch (error) {
    console.error("Initialization error:", error);
    batch(() => {
      statusMessage.value = "Initialization failed";
      errorMessage.value = `Error: ${errorText(error)}`;
      playButtonDisabled.value = false;
    });
  }
}
