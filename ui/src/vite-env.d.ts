/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_FONT_ORIGIN?: string;
  readonly VITE_LEADERBOARD_ORIGIN?: string;
}
