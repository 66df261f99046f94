import { draw } from "./frame.js";

export function screen() {
  const b = document.createElement("button");
  b.addEventListener("click", draw);
  return b;
}
