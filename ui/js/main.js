// The page's boot: connect to the core, read the recording state, install the shell, follow
// the core's events and file drops, and route the current hash. Any failure is shown in main.
import { api, events, files } from "./api.js";
import { errorPage, routeTo } from "./router.js";
import { screens, warmScreens } from "./screens.js";
import { addAudioStep } from "./screens/home.js";
import { startSilenceWatch } from "./screens/recording.js";
import { jobs } from "./running_jobs.js";
import { configureShell, installShellHandlers, reloadShell } from "./shell.js";
import { onRecording, refreshRecording } from "./state.js";
import { showToast } from "./toast.js";

// Where a dropped or chosen file goes: the library screen's add-audio step takes this over.
export let addAudio = async (path) => {
  try {
    await api.addAudio(path);
    reloadShell();
  } catch (error) {
    showToast(error);
  }
};
export function setAddAudio(step) {
  addAudio = step;
}

async function boot() {
  const main = document.getElementById("app");
  performance.mark("boot");
  try {
    await files.ready();
    performance.mark("connected");
    await refreshRecording();
    setAddAudio(addAudioStep);
    await startSilenceWatch();
    configureShell({ jobs, addAudio: (path) => addAudio(path) });
    installShellHandlers();
    await events.progress(jobs.onProgress);
    await events.answer(jobs.onAnswer);
    onRecording(() => reloadShell());
    await files.onDrop(async (paths) => {
      for (const path of paths) await addAudio(path);
    });
    const go = () => routeTo(location.hash, { screens, main, reloadShell });
    window.addEventListener("hashchange", go);
    await go();
    // After the first screen's frame: the other screens load while the user reads it.
    requestAnimationFrame(() => setTimeout(warmScreens, 0));
  } catch (error) {
    errorPage(main, error);
  }
}

boot();
