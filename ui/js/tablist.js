// The keys of a tab list (role tablist): the arrows step to the next or previous tab and wrap
// around, Home and End go to the first and the last. They move the focus only; Enter or Space
// on a tab chooses it, as the page's buttons do, because drawing a tab's pane can take a while.

// The index of the tab that `key` moves to from the tab at `index` of `count`, or null when
// the key is none of the list's.
export function tabKeyTarget(key, index, count) {
  if (count === 0) return null;
  switch (key) {
    case "ArrowRight":
      return (index + 1) % count;
    case "ArrowLeft":
      return (index - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

// Makes the list's tabs answer those keys. The keys stop at the list, so that the page's other
// key handlers (the player's arrows) do not act on them as well.
export function bindTabList(list) {
  list.addEventListener("keydown", (event) => {
    const tabs = [...list.querySelectorAll('[role="tab"]')];
    const index = tabs.indexOf(event.target.closest('[role="tab"]'));
    if (index < 0) return;
    const target = tabKeyTarget(event.key, index, tabs.length);
    if (target === null) return;
    event.preventDefault();
    event.stopPropagation();
    tabs[target].focus();
  });
}
