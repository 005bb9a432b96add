// Drives the box with the onvif npm client and prints one JSON line per step.
//   node onvif_client.js <module dir> <host> <port> <user> <password> <step>...
// Steps: info, set_time, set_scopes, set_name_scope, users, imaging, discover.
// An empty user means no login;
// a port written "https:<port>" speaks TLS (any certificate).
const [moduleDir, host, port, user, password, ...steps] = process.argv.slice(2);
const onvif = require(moduleDir + '/node_modules/onvif');

const { print } = require('./client_lines.js').lines();

function connect() {
  return new Promise((resolve) => {
    const secure = port.startsWith('https:');
    const options = { hostname: host, port: Number(secure ? port.substring(6) : port), timeout: 10000 };
    if (secure) Object.assign(options, { useSecure: true, secureOpts: { rejectUnauthorized: false } });
    if (user) { options.username = user; options.password = password; }
    const cam = new onvif.Cam(options, (err) => resolve({ cam, err }));
  });
}

async function run() {
  for (const step of steps) {
    if (step === 'discover') {
      await new Promise((resolve) => {
        onvif.Discovery.probe({ timeout: 4000, resolve: false }, (err, found) => {
          print(step, null, (found || []).map((m) => ({
            address: m.probeMatches.probeMatch.endpointReference.address,
            xaddrs: m.probeMatches.probeMatch.XAddrs,
          })));
          resolve();
        });
      });
      continue;
    }
    const { cam, err } = await connect();
    if (err) { print('connect', err, null); continue; }
    if (step === 'info') {
      const call = (fn, ...args) => new Promise((resolve) => cam[fn](...args, (e, v) => resolve([e, v])));
      const [e1, info] = await call('getDeviceInformation');
      print('device_information', e1, info);
      print('profiles', null, (cam.profiles || []).map((p) => p.$.token));
      const [e2, stream] = await call('getStreamUri', { protocol: 'RTSP' });
      print('stream_uri', e2, stream && stream.uri);
      const [e3, snapshot] = await call('getSnapshotUri', {});
      print('snapshot_uri', e3, snapshot && snapshot.uri);
      print('capability_xaddrs', null, Object.values(cam.uri || {}).map((u) => u.href));
      const [e4] = await call('getServices', false);
      print('xaddrs', e4, Object.values(cam.uri || {}).map((u) => u.href));
    } else if (step === 'set_time') {
      const when = new Date(Date.UTC(2031, 4, 6, 7, 8, 9));
      await new Promise((resolve) => cam.setSystemDateAndTime(
          { dateTimeType: 'Manual', daylightSavings: false, dateTime: when },
          (e, data) => { print(step, e, data ? JSON.stringify(data) : null); resolve(); }));
    } else if (step === 'set_scopes' || step === 'set_name_scope') {
      // The box's own "name:" form, and the standard name scope.
      const scope = step === 'set_scopes' ? 'x name:studio7' : 'onvif://www.onvif.org/name/studioA';
      await new Promise((resolve) => cam.setScopes([scope], (e, scopes) => {
        print(step, e, scopes ? JSON.stringify(scopes) : null);
        resolve();
      }));
    } else if (step === 'users') {
      await new Promise((resolve) => cam.getUsers((e, users) => {
        print(step, e, users || null);
        resolve();
      }));
    } else if (step === 'imaging') {
      // The imaging service address comes from the service list.
      const call = (fn, ...args) => new Promise((resolve) => cam[fn](...args, (e, v) => resolve([e, v])));
      await call('getServices', false);
      print('imaging_xaddr', null, cam.uri && cam.uri.imaging ? cam.uri.imaging.href : null);
      const [e1, settings] = await call('getImagingSettings', { token: 'VideoSourceToken' });
      print('imaging_settings', e1, settings || null);
      const [e2, options] = await call('getVideoSourceOptions', { token: 'VideoSourceToken' });
      print('imaging_options', e2, options || null);
    }
  }
}

run().then(() => process.exit(0));
