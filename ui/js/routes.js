// The hash routes of the page: parsing a hash into its screen, building meeting links and
// the breadcrumb's label. No DOM.

function decode(part) {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

// "#/m/ID/TAB" -> {screen: "meeting", id, tab}; "#/new", "#/settings"; anything else home.
export function parseHash(hash) {
  let text = String(hash ?? "");
  if (text.startsWith("#/")) text = text.slice(2);
  else if (text.startsWith("#")) text = text.slice(1);
  const [section = "", id = "", tab = ""] = text.split("/");
  if (section === "m" && id !== "") return { screen: "meeting", id: decode(id), tab: tab === "" ? null : decode(tab) };
  if (section === "new" && id === "") return { screen: "new", id: null, tab: null };
  if (section === "settings" && id === "") return { screen: "settings", id: null, tab: null };
  return { screen: "home", id: null, tab: null };
}

export function meetingHref(id) {
  return `#/m/${encodeURIComponent(id)}`;
}

export function crumbLabel(route, crumbTitle) {
  if (route.screen === "settings") return "Настройки";
  if (route.screen === "new") return "Новая запись";
  if (route.screen === "meeting") return crumbTitle ?? null;
  return null;
}
