// The licences of what the page ships (fonts and icons), loaded only when the user asks.
export { default } from "virtual:licences";
