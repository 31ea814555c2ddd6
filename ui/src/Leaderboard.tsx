// The leaderboard panel: loads at once and every 30 s for as long as it is shown.
import { useEffect, useMemo } from "preact/hooks";
import {
  createLeaderboardState,
  formatScore,
  formatTime,
  loadLeaderboard,
  plain,
  RELOAD_INTERVAL_MS,
  ROWS_SHOWN,
  type LeaderboardEntry,
} from "./leaderboard";

function Row({ entry, rank }: { entry: LeaderboardEntry; rank: number }) {
  const time =
    typeof entry.timeSurvived === "number" ? formatTime(entry.timeSurvived) : plain(entry.timeSurvived);
  return (
    <div class={rank <= 3 ? "leaderboard-row top-three" : "leaderboard-row"}>
      <span class="rank">{rank}</span>
      <span class="player">{plain(entry.username)}</span>
      <span class="score">{formatScore(entry.score)}</span>
      <span class="stats level">{plain(entry.level)}</span>
      <span class="stats kills">{plain(entry.enemiesKilled)}</span>
      <span class="stats time">{time}</span>
      <span class="ship">{plain(entry.shipName)}</span>
    </div>
  );
}

export function Leaderboard({ origin }: { origin: string }) {
  const state = useMemo(createLeaderboardState, []);

  useEffect(() => {
    void loadLeaderboard(origin, state);
    // Loads are not chained: a slow answer never delays the next one, and the last to finish wins.
    const timer = setInterval(() => void loadLeaderboard(origin, state), RELOAD_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [origin, state]);

  const error = state.error.value;
  const entries = state.entries.value;
  return (
    <div class="leaderboard-container">
      {error !== null ? (
        <div class="error">{error}</div>
      ) : entries.length === 0 ? (
        <div class="empty">No scores yet. Be the first!</div>
      ) : (
        <div class="leaderboard">
          {entries.slice(0, ROWS_SHOWN).map((entry, index) => (
            <Row key={index} entry={entry} rank={index + 1} />
          ))}
        </div>
      )}
    </div>
  );
}
