// The lines an ONVIF client script prints: one JSON object per step, with the
// error as text (null when the step worked) and the value.
//   const { print, attempt } = require('./client_lines.js').lines(describe);
// describe turns an error into its text; by default its message.
function lines(describe = (err) => String(err.message || err)) {
  const print = (step, err, value) => console.log(JSON.stringify({ step, error: err ? describe(err) : null, value }));
  const attempt = async (step, work) => {
    try {
      print(step, null, await work());
    } catch (e) {
      print(step, e, null);
    }
  };
  return { print, attempt };
}

module.exports = { lines };
