// The screen's state: the flows write these values and the screen shows them as they change.
import { signal } from "@preact/signals";

export type TabId = "home" | "store" | "library" | "community";

export const statusMessage = signal("Checking for updates...");
export const errorMessage = signal("");
export const updateProgress = signal(0);
export const totalProgress = signal(0);
export const playButtonDisabled = signal(true);
export const playButtonText = signal("PLAY");
export const activeTab = signal<TabId>("home");
export const isChecking = signal(false);
/** The Update bar has no percent to show: a launcher download of unknown size is running. */
export const updateIndeterminate = signal(false);

/** Back to the values of a freshly built screen (the page builds once; tests build many times). */
export function resetScreenState(): void {
  statusMessage.value = "Checking for updates...";
  errorMessage.value = "";
  updateProgress.value = 0;
  totalProgress.value = 0;
  playButtonDisabled.value = true;
  playButtonText.value = "PLAY";
  activeTab.value = "home";
  isChecking.value = false;
  updateIndeterminate.value = false;
}
