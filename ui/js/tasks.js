// Task boxes of a note section: flipping the n-th box line of a section's Markdown, and the
// check that the boxes the page renders are the very lines that flipping counts. The view's
// boxes come from the Markdown renderer, the flip from a line pattern; wherever the two
// disagree (a box in a quote, a box inside indented code, a box the renderer does not take for
// a task) a tick would change another task than the one clicked, so such a section keeps its
// boxes disabled. Pure text: no DOM; the renderer is handed in.

import { isFenceLine, stripHeading } from "./notes.js";

// Optional indentation, a list mark, white space, then a box holding a space, x or X.
const TASK_LINE = /^(\s*(?:[-*+]|\d+[.)])\s+\[)([ xX])\]/;

// The box lines outside fences, as indexes into the body's lines.
function taskLineIndexes(lines) {
  const found = [];
  let inFence = false;
  lines.forEach((line, i) => {
    if (isFenceLine(line)) inFence = !inFence;
    else if (!inFence && TASK_LINE.test(line)) found.push(i);
  });
  return found;
}

// The body with its n-th box (from 0, ticked and empty alike) flipped; unchanged when there
// is no such box.
export function toggleTask(body, n) {
  const lines = body.split("\n");
  const index = taskLineIndexes(lines)[n];
  if (index === undefined) return body;
  lines[index] = lines[index].replace(TASK_LINE, (_, head, mark) => `${head}${mark === " " ? "x" : " "}]`);
  return lines.join("\n");
}

export const countTaskLines = (body) => taskLineIndexes(body.split("\n")).length;

const CHECKBOX = /<input\b[^>]*?\btype\s*=\s*(["']?)checkbox\1(?=[\s/>])/gi;

// The check boxes in rendered HTML.
export const countRenderedBoxes = (html) => (html.match(CHECKBOX) ?? []).length;

// For a section's source (its heading line included): the boxes the view shows, rendered by
// `render` (Markdown to HTML, as the view renders the section without its heading), the box
// lines that toggleTask counts, and whether ticking may be offered.
export function taskBoxes(source, render) {
  const rendered = countRenderedBoxes(render(stripHeading(source)));
  const lines = countTaskLines(source);
  return { rendered, lines, enabled: rendered === lines };
}
