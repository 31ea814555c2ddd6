// The leaderboard panel against a scripted fetch: what each answer shows, the schedule, and the
// error box that stays.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Leaderboard } from "../../../ui/src/Leaderboard";
import { formatTime } from "../../../ui/src/leaderboard";

const ORIGIN = "https://127.0.0.1:18443";

type Answer = { json: unknown; status?: number } | { body: string } | { down: true };

function entry(i: number, extra: Record<string, unknown> = {}) {
  return {
    username: `pilot${i}`,
    score: 1000 + i,
    level: i,
    enemiesKilled: 10 * i,
    timeSurvived: 60 * i,
    shipName: `Ship ${i}`,
    ...extra,
  };
}

let host: HTMLElement;
let fetchMock: ReturnType<typeof vi.fn>;
let pending: ((answer: Answer) => void)[];
let errors: unknown[][];
let logs: unknown[][];

function respond(answer: Answer): Promise<Response> {
  if ("down" in answer) return Promise.reject(new TypeError("Failed to fetch"));
  const body = "json" in answer ? JSON.stringify(answer.json) : answer.body;
  return Promise.resolve(
    new Response(body, {
      status: "json" in answer ? (answer.status ?? 200) : 200,
    }),
  );
}

/** Every request waits until the test answers it with answer(). */
beforeEach(() => {
  vi.useFakeTimers();
  pending = [];
  fetchMock = vi.fn(
    () => new Promise<Response>((resolve, reject) => pending.push((a) => respond(a).then(resolve, reject))),
  );
  vi.stubGlobal("fetch", fetchMock);
  errors = [];
  logs = [];
  vi.spyOn(console, "error").mockImplementation((...args) => void errors.push(args));
  vi.spyOn(console, "log").mockImplementation((...args) => void logs.push(args));
  host = document.createElement("div");
  document.body.appendChild(host);
});

afterEach(() => {
  render(null, host);
  host.remove();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function answer(index: number, a: Answer): Promise<void> {
  await act(async () => {
    pending[index](a);
    await vi.advanceTimersByTimeAsync(0);
  });
}

/** Lets the panel's timers run for this long, and what they start settle. */
async function wait(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function mount(): void {
  act(() => render(<Leaderboard origin={ORIGIN} />, host));
}

const rows = () => [...host.querySelectorAll(".leaderboard-row")];
const shown = () => {
  const box = host.querySelector(".error, .empty");
  return box ? `${box.className}: ${box.textContent}` : `${rows().length} rows`;
};

describe("what an answer shows", () => {
  test.each<{ name: string; answer: Answer; shows: string }>([
    {
      name: "empty list",
      answer: { json: [] },
      shows: "empty: No scores yet. Be the first!",
    },
    {
      name: "service down",
      answer: { down: true },
      shows: "error: Failed to load leaderboard data",
    },
    {
      name: "body is not JSON",
      answer: { body: "<html>502</html>" },
      shows: "error: Failed to load leaderboard data",
    },
    {
      name: "JSON but not a list",
      answer: { json: { scores: [] } },
      shows: "error: Failed to load leaderboard data",
    },
    {
      name: "a list of non-entries",
      answer: { json: [1, 2] },
      shows: "error: Failed to load leaderboard data",
    },
    {
      name: "error status with a list body",
      answer: { json: [entry(1)], status: 500 },
      shows: "1 rows",
    },
  ])("$name", async ({ answer: a, shows }) => {
    mount();
    expect(shown()).toBe("empty: No scores yet. Be the first!");
    await answer(0, a);
    expect(shown()).toBe(shows);
  });

  test("asks the service's leaderboard path, with nothing of its own added", () => {
    mount();
    expect(fetchMock.mock.calls).toEqual([[`${ORIGIN}/api/leaderboard`]]);
  });

  test("fifteen entries in rising score order: the first ten, as received, the first three marked", async () => {
    mount();
    const entries = Array.from({ length: 15 }, (_, i) => entry(i + 1));
    await answer(0, { json: entries });
    expect(rows().map((r) => r.querySelector(".rank")!.textContent)).toEqual([
      "1",
      "2",
      "3",
      "4",
      "5",
      "6",
      "7",
      "8",
      "9",
      "10",
    ]);
    expect(rows().map((r) => r.querySelector(".player")!.textContent)).toEqual(
      entries.slice(0, 10).map((e) => e.username),
    );
    expect(rows().map((r) => r.classList.contains("top-three"))).toEqual([
      true,
      true,
      true,
      false,
      false,
      false,
      false,
      false,
      false,
      false,
    ]);
    expect(logs).toEqual([[entries]]);
  });

  test("cells of one row, in order; text from the service stays text", async () => {
    mount();
    const name = '<img src=x onerror="window.hacked=1">';
    await answer(0, {
      json: [
        entry(1, {
          username: name,
          enemiesKilled: 12345,
          timeSurvived: 125,
          shipName: "<b>Nova</b>",
          level: 7,
        }),
      ],
    });
    const cells = [...rows()[0].children].map((c) => [c.className, c.textContent]);
    expect(cells).toEqual([
      ["rank", "1"],
      ["player", name],
      ["score", (1001).toLocaleString()],
      ["stats level", "7"],
      ["stats kills", "12345"],
      ["stats time", "2m 5s"],
      ["ship", "<b>Nova</b>"],
    ]);
    expect(host.querySelector("img, b")).toBeNull();
  });
});

test.each([
  [125, "2m 5s"],
  [59, "0m 59s"],
  [3600, "60m 0s"],
  [0, "0m 0s"],
])("time survived %i s reads %s", (seconds, text) => {
  expect(formatTime(seconds)).toBe(text);
});

describe("schedule", () => {
  test("the second load starts exactly 30 s after the panel is built, and the timer stops with the panel", async () => {
    mount();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await wait(29_999);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await wait(1);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    act(() => render(null, host));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });

  test("overlapping loads both run; the one that finishes last sets the list", async () => {
    mount();
    await wait(30_000);
    expect(pending).toHaveLength(2);
    await answer(1, { json: [entry(2)] });
    expect(rows()[0].querySelector(".player")!.textContent).toBe("pilot2");
    await answer(0, { json: [entry(1), entry(3)] });
    expect(rows().map((r) => r.querySelector(".player")!.textContent)).toEqual(["pilot1", "pilot3"]);
  });

  test("a service that is down at start and comes back: the error box stays, the list loads underneath", async () => {
    mount();
    await answer(0, { down: true });
    expect(errors).toHaveLength(1);
    await wait(30_000);
    await answer(1, { json: [entry(1)] });
    expect(shown()).toBe("error: Failed to load leaderboard data");
    expect(logs).toEqual([[[entry(1)]]]);
    await wait(30_000);
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });

  test("a new list rewrites the rows in place", async () => {
    mount();
    await answer(0, { json: [entry(1), entry(2)] });
    const first = rows()[0];
    await wait(30_000);
    await answer(1, { json: [entry(5), entry(6)] });
    expect(rows()[0]).toBe(first);
    expect(first.querySelector(".player")!.textContent).toBe("pilot5");
  });
});
