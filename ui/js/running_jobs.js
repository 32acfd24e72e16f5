// The page's one map of running jobs, wired to the core's commands and the toast. Its own
// module so that the screens can reach it without importing the boot module (main.js), which
// imports the screens.
import { api } from "./api.js";
import { errorText } from "./format.js";
import { createJobs } from "./jobs.js";
import { showToast } from "./toast.js";

export const jobs = createJobs({
  transcribe: api.transcribe,
  runCommand: api.runCommand,
  showToast,
  errorText,
});
