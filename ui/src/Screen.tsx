// The launcher screen: title strip, sidebar tabs, header, leaderboard and the update footer.
import { checkGameUpdates, LAUNCHING, launchGame } from "./flows";
import { CLOSE_ICON, MINIMIZE_ICON, REFRESH_ICON, TABS } from "./icons";
import { Leaderboard } from "./Leaderboard";
import { closeWindow, minimizeWindow } from "./shell";
import {
  activeTab,
  errorMessage,
  isChecking,
  playButtonDisabled,
  playButtonText,
  statusMessage,
  totalProgress,
  updateIndeterminate,
  updateProgress,
} from "./state";

// A window button that fails (refused by the shell) changes nothing on screen.
const ignoreFailure = (request: () => Promise<void>) => () => void request().catch(() => {});

// Drawn rather than typed: the display face has a thin minus and no cross at all, and the fallback
// fonts differ between web views, so the two buttons would not match.
function TitleGlyph({ path }: { path: string }) {
  return (
    <svg class="title-glyph" viewBox="0 0 10 10" aria-hidden="true">
      <path d={path} />
    </svg>
  );
}

function TitleStrip() {
  return (
    <div class="title-strip">
      <div class="title-left">
        <img class="title-icon" src="/favicon.png" alt="Icon" />
      </div>
      <div class="title-buttons">
        <button class="title-button minimize" aria-label="Minimise" onClick={ignoreFailure(minimizeWindow)}>
          <TitleGlyph path={MINIMIZE_ICON} />
        </button>
        <button class="title-button close" aria-label="Close" onClick={ignoreFailure(closeWindow)}>
          <TitleGlyph path={CLOSE_ICON} />
        </button>
      </div>
    </div>
  );
}

function Sidebar() {
  return (
    <nav class="sidebar">
      <div class="logo-block">
        <img class="logo" src="/logo.png" alt="Logo" />
      </div>
      {TABS.map((tab) => (
        <button
          key={tab.id}
          class={activeTab.value === tab.id ? "tab active" : "tab"}
          data-tab={tab.id}
          onClick={() => (activeTab.value = tab.id)}
        >
          <svg class="tab-icon" viewBox="0 0 24 24" aria-hidden="true">
            <path d={tab.icon} />
          </svg>
          <span class="tab-label">{tab.label}</span>
        </button>
      ))}
    </nav>
  );
}

function Bar({
  name,
  kind,
  value,
  indeterminate,
}: {
  name: string;
  kind: string;
  value: number;
  indeterminate?: boolean;
}) {
  return (
    <div class={`bar-block ${kind}`}>
      <div class="bar-label">{name}</div>
      <div class="bar-track">
        <div
          class={indeterminate ? "bar-fill indeterminate" : "bar-fill"}
          style={indeterminate ? undefined : { width: `${value}%` }}
        />
      </div>
    </div>
  );
}

function Footer() {
  return (
    <footer class="footer">
      <div class="message-row">
        <span class="error-line" title={errorMessage.value || undefined}>
          {errorMessage.value}
        </span>
        <span class="status-line" title={statusMessage.value}>
          {statusMessage.value}
        </span>
      </div>
      <button
        class={isChecking.value ? "refresh checking" : "refresh"}
        title="Refresh updates"
        disabled={isChecking.value}
        onClick={() => void checkGameUpdates()}
      >
        <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
          <path d={REFRESH_ICON} />
        </svg>
      </button>
      <div class="lower-row">
        <div class="bars">
          <Bar
            name="Update"
            kind="update"
            value={updateProgress.value}
            indeterminate={updateIndeterminate.value}
          />
          <Bar name="Total" kind="total" value={totalProgress.value} />
        </div>
        {/* Sized for its longest label, so the bars keep their length while the game starts. */}
        <button
          class="play"
          data-widest={LAUNCHING}
          disabled={playButtonDisabled.value}
          onClick={() => void launchGame()}
        >
          <span class="play-label">{playButtonText.value}</span>
        </button>
      </div>
    </footer>
  );
}

export function Screen({ leaderboardOrigin }: { leaderboardOrigin: string }) {
  return (
    <div class="root">
      <TitleStrip />
      <div class="body">
        <Sidebar />
        <main class="main">
          <header class="header">
            <p>
              Welcome back, <span class="commander">Commander</span>
            </p>
          </header>
          <section class="content">
            <Leaderboard origin={leaderboardOrigin} />
          </section>
          <Footer />
        </main>
      </div>
    </div>
  );
}
