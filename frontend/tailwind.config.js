/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        "connect-teal": "#0f766e",
        "connect-teal-strong": "#0b5f59",
        "connect-ink": "#1e2937",
        "connect-muted": "#5f6f82",
        "connect-border": "#dbe5ee",
        "connect-mint": "#e8f6f3",
        "connect-coral": "#e76f51",
        success: {
          DEFAULT: "#34d399",
          bg: "#ecfdf5",
          border: "#a7f3d0",
          soft: "#d1fae5",
          check: "#10b981",
          icon: "#059669",
          text: "#065f46",
        },
        danger: {
          bg: "#fef2f2",
          border: "#fecaca",
          text: "#b91c1c",
          soft: "#fee2e2",
          strong: "#dc2626",
        },
        warning: { soft: "#fef3c7", icon: "#d97706" },
        neutral: { track: "#f3f4f6", dot: "#e5e7eb", hover: "#f9fafb" },
      },
      fontFamily: {
        sans: ['"Avenir Next"', '"Segoe UI"', '"Helvetica Neue"', "sans-serif"],
        "connect-display": ['"Iowan Old Style"', '"Palatino Linotype"', '"Book Antiqua"', "serif"],
        mono: ["ui-monospace", "SFMono-Regular", "Menlo", "Consolas", '"Liberation Mono"', "monospace"],
      },
      keyframes: {
        "card-in": {
          from: { opacity: "0", transform: "translateY(12px)" },
          to: { opacity: "1", transform: "translateY(0)" },
        },
        "fade-in": { from: { opacity: "0" }, to: { opacity: "1" } },
      },
      animation: {
        "card-in": "card-in 0.4s ease-out both",
        "fade-in": "fade-in 0.2s ease-out both",
      },
    },
  },
  plugins: [],
};
