// The leaderboard's data: one load from the service, the entry check and the cell formats.
import { signal, type Signal } from "@preact/signals";

export interface LeaderboardEntry {
  username: string;
  score: number;
  level: number;
  enemiesKilled: number;
  timeSurvived: number;
  shipName: string;
}

export const LOAD_ERROR = "Failed to load leaderboard data";
export const RELOAD_INTERVAL_MS = 30_000;
export const ROWS_SHOWN = 10;

export interface LeaderboardState {
  entries: Signal<LeaderboardEntry[]>;
  error: Signal<string | null>;
}

export function createLeaderboardState(): LeaderboardState {
  return { entries: signal([]), error: signal(null) };
}

// Entries come from another service: anything that is not a list of records would break the
// rows, so it counts as a failed load instead.
function isEntryList(value: unknown): value is LeaderboardEntry[] {
  return (
    Array.isArray(value) &&
    value.every((item) => typeof item === "object" && item !== null && !Array.isArray(item))
  );
}

export async function loadLeaderboard(origin: string, state: LeaderboardState): Promise<void> {
  try {
    const response = await fetch(`${origin}/api/leaderboard`);
    const data: unknown = await response.json();
    console.log(data);
    if (!isEntryList(data)) throw new Error("leaderboard answer is not a list of entries");
    state.entries.value = data;
  } catch (error) {
    console.error("Failed to load leaderboard:", error);
    state.error.value = LOAD_ERROR;
  }
}

export function formatTime(seconds: number): string {
  return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
}

export function formatScore(score: unknown): string {
  return typeof score === "number" ? score.toLocaleString() : String(score ?? "");
}

/** Shows a value from the service as it came; a missing one leaves the cell empty. */
export function plain(value: unknown): string {
  return value === undefined || value === null ? "" : String(value);
}
