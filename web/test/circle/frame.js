import { screen } from "./screen.js";

export function draw() {
  document.body.append(screen());
}
