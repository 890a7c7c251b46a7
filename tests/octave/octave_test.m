function octave_test(phase, name, orvessa_source, scratch)
% The Octave side of octave_test.sh. 'live': every format from the C++ peer, Orvessa, and
% an outlet `navo echo` reads; 'recording': the recording of Orvessa made meanwhile holds
% the samples pulled live, bit for bit.
  switch phase
    case 'live'
      formats = {'float32', 'double64', 'int32', 'int16', 'int8', 'int64', 'string'};
      for f = formats
        receive_from_peer(name, f{1});
      end
      receive_orvessa(orvessa_source, scratch);
      publish(name, scratch);
      round_trip_in_octave(name);
    case 'recording'
      check_recording(scratch);
  end
  printf('octave_test %s: ok\n', phase);
end

function X = expected_values(format, n)
% What navo_octave_peer pushes: sample k, channel c.
  [c, k] = ndgrid(0:2, 0:n - 1);
  v = 3 * k + c;
  switch format
    case 'float32'
      X = single(v / 7);
    case 'double64'
      X = v / 7;
    case 'string'
      X = arrayfun(@(k, c) sprintf('%d.%d: %s', k, c, char([195 169])), k, c, 'UniformOutput', false);
    case 'int64'
      X = intmax('int64') - int64(v);  % exact in int64, where a double is not
    otherwise
      X = cast(double(intmax(format)) - v, format);
  end
end

function receive_from_peer(name, format)
  s = navo.find_streams('name', [name '-' format], 1, 30);
  assert(numel(s) == 1, 'the peer''s %s stream was not found', format);
  assert(strcmp(s.channel_format, format) && s.channel_count == 3);
  inlet = navo.Inlet(s);
  inlet.open_stream(30);
  [X, T] = pull(inlet, 50);
  want = expected_values(format, 50);
  assert(strcmp(class(X), class(want)), '%s arrived as %s', format, class(X));
  assert(isequal(size(X), [3 50]), '%s: %s', format, mat2str(size(X)));
  assert(isequal(X, want), '%s: the values differ', format);
  assert(isequal(T, 1000 + (0:49) / 64), '%s: the stamps differ', format);
  assert(inlet.lost_samples() == 0);
  inlet.close();
end

% Pulls n samples in chunks, each wait up to 10 s.
function [X, T] = pull(inlet, n)
  X = [];
  T = [];
  while numel(T) < n
    [x, t] = inlet.pull_chunk(10, n - numel(T));
    assert(~isempty(t), 'no sample of %s within 10 s (%d of %d)', inlet.name, numel(T), n);
    X = [X, x];
    T = [T, t];
  end
end

function receive_orvessa(source_id, scratch)
  s = navo.find_streams('source_id', source_id, 1, 30);
  assert(numel(s) == 1 && strcmp(s.name, 'Orvessa0') && strcmp(s.type, 'Mocap'));
  inlet = navo.Inlet(s);
  d = inlet.info(30);
  channels = d.desc.channels.channel;
  assert(numel(channels) == 164);
  assert(strcmp(channels(1).label, 'HipCenter_X') && strcmp(channels(81).label, 'SkeletonTrackingId0'));
  assert(strcmp(d.desc.setup.cameras.camera.horizontal_fov, '58.5'));
  [X, T] = pull(inlet, 60);
  assert(isa(X, 'single') && isequal(size(X), [164 60]));
  assert(all(diff(T) > 0));
  % Someone is always in view: a tracking id and a head in front of the camera.
  assert(any(X(81, :) > 0) && all(X(3, X(81, :) > 0) > 1));
  % Confidences are 0, 0.5 or 1.
  conf = X([4:4:80, 86:4:162], :);
  assert(all(ismember(conf(:), single([0 0.5 1]))));
  assert(inlet.lost_samples() == 0);
  save('-binary', fullfile(scratch, 'live.mat'), 'X', 'T');
end

function publish(name, scratch)
  d.channels.channel = struct('label', {'a', 'b', 'c'}, 'unit', 'm');
  outlet = navo.Outlet([name '-octave'], 'Test', 3, 0, 'double64', 'octave-outlet', 'desc', d);
  assert(outlet.wait_for_consumers(60), 'navo echo did not come');
  X = [0.1, 1/3, -2.5e-300, 1e300; pi, -0, 7, 2^-1074; 1, 2, 3, 4];
  outlet.push_chunk(X(:, 1:2), [2000.5, 2000.75]);
  outlet.push_sample(X(:, 3), 2001.125);
  outlet.push_sample(X(:, 4)', 2001.5);
  % Open until the consumer has them all.
  file = fullfile(scratch, 'echo.out');
  deadline = time() + 30;
  while numel(strsplit(strtrim(fileread(file)), "\n")) < 4 || isempty(strtrim(fileread(file)))
    assert(time() < deadline, 'navo echo did not print 4 samples');
    pause(0.02);
  end
  outlet.close();
end

function round_trip_in_octave(name)
  d.channels.channel = struct('label', {'word', 'note'});
  d.made_by = 'octave';
  d.gain = 0.1;
  outlet = navo.Outlet([name '-text'], 'Markers', 2, 0, 'string', 'octave-text', 'desc', d);
  s = navo.find_streams('name', [name '-text'], 1, 30);
  inlet = navo.Inlet(s);
  info = inlet.info(30);
  assert(strcmp(info.desc.made_by, 'octave') && strcmp(info.desc.gain, '0.1'));
  assert(strcmp(info.desc.channels.channel(2).label, 'note'));
  inlet.open_stream(30);
  outlet.push_chunk({'one', 'two'; char([226 130 172]), ''}, [5 6]);
  [X, T] = pull(inlet, 2);
  assert(isequal(X, {'one', 'two'; char([226 130 172]), ''}) && isequal(T, [5 6]));
  [x, t] = inlet.pull_sample(0);
  assert(isempty(x) && isempty(t));
  % A closed outlet ends the stream; a wrong push is refused with the library's reason.
  try
    outlet.push_sample({'only one'});
    error('navo:test', 'a short sample was pushed');
  catch e
    assert(strcmp(e.identifier, 'navo:argument'), e.identifier);
  end
  outlet.close();
  try
    outlet.push_sample({'a', 'b'});
    error('navo:test', 'a closed outlet pushed');
  catch e
    assert(strcmp(e.message, 'this outlet is closed'), e.message);
  end
end

function check_recording(scratch)
  load(fullfile(scratch, 'live.mat'), 'X', 'T');
  rec = navo.read_recording(fullfile(scratch, 'orvessa.navo'));
  st = navo.recording_stream(rec, 'Orvessa0');
  assert(strcmp(st.channel_format, 'float32') && isa(st.values, 'single'));
  assert(size(st.values, 1) == 164 && size(st.values, 2) == numel(st.stamps));
  assert(numel(st.desc.channels.channel) == 164 && strcmp(st.desc.channels.channel(9).label, 'ShoulderCenter_X'));
  assert(all(isfinite(st.recorder_stamps)) && st.lost == 0 && ~isempty(st.clock_offsets.correction));
  assert(strcmp(st.events(1).kind, 'found'));
  [common, live, recorded] = intersect(T, st.stamps);
  assert(numel(common) >= 30, 'only %d of the pulled samples are in the recording', numel(common));
  assert(isequal(typecast(X(:, live)(:), 'uint32'), typecast(st.values(:, recorded)(:), 'uint32')));
  try
    navo.recording_stream(rec, 'Nope');
    error('navo:test', 'a missing stream was found');
  catch e
    assert(strcmp(e.identifier, 'navo:recording') && ~isempty(strfind(e.message, 'it holds: Orvessa0')), e.message);
  end
  try
    navo.read_recording(fullfile(scratch, 'missing.navo'));
    error('navo:test', 'a missing file was read');
  catch e
    assert(strcmp(e.identifier, 'navo:recording'), e.identifier);
  end
end
