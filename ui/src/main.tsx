// Builds the screen into #app, asks for the web font, and starts the start-up flow.
import { render } from "preact";
import "./style.css";
import { fontOrigin, fontStylesheetUrl, leaderboardOrigin } from "./config";
import { startUp } from "./flows";
import { Screen } from "./Screen";

function mount(root: HTMLElement): void {
  const font = document.createElement("link");
  font.rel = "stylesheet";
  font.href = fontStylesheetUrl(fontOrigin);
  document.head.appendChild(font);
  render(<Screen leaderboardOrigin={leaderboardOrigin} />, root);
  void startUp();
}

mount(document.getElementById("app")!);
