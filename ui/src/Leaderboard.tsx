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

// Cells have fixed widths so the columns line up from row to row; what does not fit is cut with an
// ellipsis and shown whole in the cell's tooltip.
function Cell({ kind, text }: { kind: string; text: string }) {
  return (
    <span class={kind} title={text || undefined}>
      {text}
    </span>
  );
}

function Row({ entry, rank }: { entry: LeaderboardEntry; rank: number }) {
  const time =
    typeof entry.timeSurvived === "number" ? formatTime(entry.timeSurvived) : plain(entry.timeSurvived);
  return (
    <div class={rank <= 3 ? "leaderboard-row top-three" : "leaderboard-row"}>
      <span class="rank">{rank}</span>
      <Cell kind="player" text={plain(entry.username)} />
      <Cell kind="score" text={formatScore(entry.score)} />
      <Cell kind="stats level" text={plain(entry.level)} />
      <Cell kind="stats kills" text={plain(entry.enemiesKilled)} />
      <Cell kind="stats time" text={time} />
      <Cell kind="ship" text={plain(entry.shipName)} />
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
