function rec = read_recording(path)
% READ_RECORDING  A recording file made by `navo record`, read whole.
%   rec = navo.read_recording('session.navo')
% rec.session holds when and where it was recorded; rec.streams is a struct array, one per
% recorded stream, in the order they were recorded, with
%   name, type, channel_count, nominal_srate, channel_format, source_id, uid, hostname
%   declaration      the declaration as XML text, desc its description as a struct
%   values           channels x samples, of the stream's class (single for float32, ...;
%                    a cell array of text for a text stream), bit for bit as recorded
%   stamps           1 x samples, the producer's clock
%   recorder_stamps  the same samples on the recorder's clock (NaN without clock offsets)
%   positions        each sample's place in the stream as the producer sent it
%   lost             samples the producer sent that were not recorded
%   clock_offsets    measured_at, correction and round_trip, one column per measurement
%   events           at, kind ('found', 'lost', 'recovered', 'ended', 'samples_lost'),
%                    position, count, detail
% Use navo.recording_stream(rec, NAME) to pick a stream by name. A file that is missing,
% not a recording, of a newer version or damaged raises 'navo:recording'.
  rec = navo_mex('recording_read', path);
end
