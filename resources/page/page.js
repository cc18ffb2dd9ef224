// Kept for pages that drive the bar themselves; the program sets the width
// with its own refresh script instead.
function UpdateProgress(state) {
  document.getElementById("pr_bar").style.width = state + "%";
}
