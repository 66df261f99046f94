// The product mark: an ink square crossed by a green falling bar and a light rising bar that
// stops where it meets the falling one.
const SVG = "http://www.w3.org/2000/svg";

export function markSvg(cls = "mk") {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 64 64");
  svg.setAttribute("class", cls);
  svg.setAttribute("aria-hidden", "true");
  const shape = (tag, attrs) => {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    svg.append(e);
  };
  shape("rect", { width: "64", height: "64", rx: "8", fill: "#0E1118" });
  shape("path", { d: "M12 52 L27 37 M37 27 L52 12", stroke: "#F2F1EC", "stroke-width": "9", "stroke-linecap": "square" });
  shape("path", { d: "M12 12 L52 52", stroke: "#00F58B", "stroke-width": "9", "stroke-linecap": "square" });
  return svg;
}
