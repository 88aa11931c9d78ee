import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./index.css";

// No StrictMode: its doubled effects in development would start the install twice.
createRoot(document.getElementById("root")!).render(<App />);
