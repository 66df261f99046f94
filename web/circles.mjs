// Import circles among the page's own modules, from the bundler's metafile: a module that imports,
// directly or not, one that imports it back. Screens get what they need passed down; a circle means
// one reached back up.
export function findCircles(metafile) {
  const own = (p) => !p.includes("node_modules") && !p.includes(":");
  const edges = new Map();
  for (const [file, input] of Object.entries(metafile.inputs)) {
    if (!own(file)) continue;
    edges.set(file, input.imports.filter((i) => !i.external && own(i.path)).map((i) => i.path));
  }
  const circles = [];
  const state = new Map(); // 1 on the current path, 2 done
  const path = [];
  const visit = (file) => {
    state.set(file, 1);
    path.push(file);
    for (const next of edges.get(file) || []) {
      if (state.get(next) === 1) circles.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(file, 2);
  };
  for (const file of [...edges.keys()].sort()) if (!state.has(file)) visit(file);
  return circles;
}
