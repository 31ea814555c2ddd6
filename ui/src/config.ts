// Origins fixed when the page is built (the build passes them in from the CMake settings).
export const fontOrigin: string = import.meta.env.VITE_FONT_ORIGIN ?? "";
export const leaderboardOrigin: string = import.meta.env.VITE_LEADERBOARD_ORIGIN ?? "";

export function fontStylesheetUrl(origin: string): string {
  return `${origin}/css2?family=Orbitron:wght@700&display=swap`;
}
